// probe-host: loads one plug-in and drives it from a script (kHelp below says how; the script
// language and the output are in script.h, kScriptHelp).
//
// The plug-in is loaded with dlopen(RTLD_NOW) and create_object and destroy_object resolved.
// A plug-in that carries the engine's spk layer (probe-tavrell) is the process's layer here:
// before the first object, probe-host opens the layer's connection with spk::init from the
// nats.json of the engine's output directory (default $HOME/.ostrivan/), as the engine does, and
// goes on without it when no server answers.
#include <dlfcn.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_control.h"
#include "plugin_loader.h"
#include "script.h"
#include "sdk/engine.h"

namespace {

// The layer's spk::init(const std::string&) and spk::nats_url(), by their exported names.
const char* const kSpkInit = "_ZN3spk4initERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
const char* const kSpkNatsUrl = "_ZN3spk8nats_urlB5cxx11Ev";

void open_spk_layer(void* handle) {
  auto init = reinterpret_cast<bool (*)(const std::string&)>(::dlsym(handle, kSpkInit));
  auto nats_url = reinterpret_cast<std::string (*)()>(::dlsym(handle, kSpkNatsUrl));
  if (init == nullptr || nats_url == nullptr) return;
  try {
    const std::string url = nats_url();
    // The failure names no address: it comes from the user's own nats.json (or the default),
    // and probe-host's output stays the same wherever it runs.
    if (init(""))
      logger->info("probe-host: spk layer connected to {}", url);
    else
      logger->warn("probe-host: no NATS server answers; the spk layer stays unconnected");
  } catch (const std::exception& e) {
    logger->error("probe-host: cannot read nats.json: {}", e.what());
  }
}

const char* const kUsage = "usage: probe-host PLUGIN [SCRIPT | -] [-e COMMAND]...\n";

const char* const kHelp = R"help(
Loads PLUGIN (a path, or a plug-in name looked up beside this program, ".so" optional), makes
one object of it and runs the commands given with -e, then those of SCRIPT ("-", or nothing
without -e: standard input). "root" lines that lead the -e commands and a script file come
before the object is made; a script on standard input finds the object made.

Exit status: 0 when every command could be run (plug-in exceptions are output, not failures),
1 when a command could not be run, 2 when the plug-in could not be loaded or the arguments
are wrong.

)help";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int help() {
  std::cout << kUsage << kHelp << probe_host::kScriptHelp;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin_name, script_path;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-e") {
      if (++i == argc) return usage();
      commands.emplace_back(argv[i]);
    } else if (arg == "-h" || arg == "--help") {
      return help();
    } else if (plugin_name.empty()) {
      plugin_name = arg;
    } else if (script_path.empty()) {
      script_path = arg;
    } else {
      return usage();
    }
  }
  if (plugin_name.empty()) return usage();
  // Like an engine, the host must survive a peer that closes a connection while a plug-in
  // writes to it (TLS writes go through write(), which would raise SIGPIPE).
  std::signal(SIGPIPE, SIG_IGN);

  probe_host::LoadedPlugin plugin;
  std::string error;
  if (!probe_host::load_plugin(probe_host::resolve_plugin(plugin_name, probe_host::own_directory()), &plugin, &error)) {
    std::cout << "error " << probe_host::quote(error) << std::endl;
    return 2;
  }
  auto create = plugin.create;
  auto destroy = plugin.destroy;

  // The log goes to standard output, through the runner.
  engine_control::set_log_to_stderr(false);
  probe_host::Runner runner(std::cout, create, destroy);
  open_spk_layer(plugin.handle);
  runner.start();
  int failed = 0;
  for (const auto& command : commands)
    if (!runner.run_line(command)) ++failed;
  if (!script_path.empty() && script_path != "-") {
    std::ifstream in(script_path);
    if (!in) {
      runner.finish();
      std::cout << "error " << probe_host::quote("cannot read " + script_path) << std::endl;
      return 2;
    }
    size_t slash = script_path.rfind('/');
    runner.set_script_directory(slash == std::string::npos ? "." : script_path.substr(0, slash == 0 ? 1 : slash));
    failed += runner.run_script(in);
  } else if (commands.empty() || script_path == "-") {
    // Typed or piped lines cannot be looked ahead at: the object is there before the first.
    runner.finish();
    failed += runner.run_script(std::cin);
  }
  runner.finish();
  // The plug-in stays loaded until exit: threads or handlers it left behind may still run.
  return failed == 0 ? 0 : 1;
}
