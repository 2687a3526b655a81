/*
 * Builds the controller's command-line application on the cli framework: name, a usage line
 * carrying the program file's time, version, description and five commands. Each flag writes
 * through a pointer into caller-owned records (Records for nats_server and the web-service
 * commands, the CmdLine for run and stop), and each action reads that record after parsing, so
 * both must outlive the returned App.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <ctime>

#include "controller/nats_controller.h"
#include "controller/runtime_controller.h"
#include "utils/version.h"
#include "web/auth_controller.h"

namespace app {

namespace {

// Usage of run's --knobs; the backquoted PATH becomes the flag's placeholder in the help, and the
// tabs split the text into cells that TabFormat aligns.
const char* kKnobsUsage =
    "`PATH` to configuration YAML files. When no configuration file(s)\n"
    "\thave been provided, then ./knobs.yaml is used. If no such file exists,\n"
    "\tthe embedded knobs are used.\n"
    "\tEach file specified on a command line may override\n"
    "\tsettings defined in a previous configuration file\n"
    "   --knobs embedded\tLoad embedded configuration file, even though other\n"
    "\tconfiguration file(s) have been specified\n";

const char* kModeUsage =
    "Select dynamic tuner operating mode. MODE may be:\n"
    " tune         - continuously search for the best\n"
    "settings\n"
    " best         - continuously select the best settings\n"
    "achieved throughout tune mode\n"
    "baseline     - continuously observe the system,\n"
    "selecting baseline settings\n"
    " import       - sample processing mode without\n"
    "suggesting knob settings. Samples should arrive via\n"
    "REST API.\n"
    " static-best  - statically apply normalized best\n"
    "settings, then exit";

// Returns the text after the last '/', or the whole path when there is none: "/opt/bin/prog" gives
// "prog".
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string BuildTimeUsage() {
  struct stat st;
  struct timespec ts;
  // On Linux /proc/self/exe names the running program's file, so its modification time is shown;
  // when stat fails the current wall-clock time is shown instead.
  if (::stat("/proc/self/exe", &st) == 0) {
    ts = st.st_mtim;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  return "build time: " + cli::TimeText(ts.tv_sec, ts.tv_nsec);
}

std::unique_ptr<cli::App> NewApp(const std::string& program, config::CmdLine& cmd, Records& r) {
  auto a = std::make_unique<cli::App>();
  a->name = "Ostrivan Knarvel Runtime Controller";
  a->help_name = baseName(program);
  a->usage = BuildTimeUsage();
  a->usage_text = "knarvel-ctl [COMMAND] [OPTION] ... \n";
  a->version = version::DisplayVersion();
  a->description = "starts, stops and watches runtime tuning sessions of knarvel-runtime and manages its NATS server";

  cli::Command login;
  login.name = "login";
  login.flags = {
      cli::Flag::String("server", "`FQDN` to login to different web service than Ostrivan default cloud service",
                        &r.login_rest.Server),
      cli::Flag::String("pass", "`PASS` Password in clear text", &r.login_rest.Credentials.Password),
      cli::Flag::String("email", "`EMAIL` User email", &r.login_rest.Credentials.Email),
  };
  // A new auth controller is built at each run from login_rest, which the three flags above have
  // filled by then.
  login.action = [&r](cli::Context&) { return web::NewAuthController(r.login_rest)->Login(); };

  cli::Command logout;
  logout.name = "logout";
  logout.action = [&r](cli::Context&) { return web::NewAuthController(r.logout_rest)->Logout(); };

  cli::Command nats;
  nats.name = "nats_server";
  nats.flags = {
      cli::Flag::Bool("start", "start an knarvel-nats-server if suitable server is not already available",
                      &r.nats.Start),
      cli::Flag::Bool("killall", "stop all instances of knarvel-nats-server", &r.nats.Killall),
      cli::Flag::Bool("kill", "stop associated knarvel-nats-server", &r.nats.Kill),
      cli::Flag::Bool("status", "status printout of knarvel-nats-server", &r.nats.Status),
      cli::Flag::Bool("reset", "set knarvel-nats-server configuration back to default values", &r.nats.Reset),
      cli::Flag::String("host", "set server host address [`ADDR`]", &r.nats.Host),
      cli::Flag::String("port", "set server port number [`PORT`]", &r.nats.Port),
  };
  // The action keeps the raw App pointer rather than the unique_ptr; the App owns this command, so
  // it exists whenever the action is called.
  cli::App* app = a.get();
  nats.action = [&r, app](cli::Context& ctx) {
    // ctx.set_flags lists each given flag once, so "--status --status" counts 1; the count ignores
    // flag values and goes to the controller with a callback that prints this command's help
    // including its --help flag.
    r.nats.FlagsSet = static_cast<int>(ctx.set_flags.size());
    return controller::NatsServerCommand(r.nats, r.nats.FlagsSet, [app] { app->ShowCommandHelp("nats_server", true); });
  };

  cli::Command run;
  run.name = "run";
  run.description = "Run session";
  run.flags = {
      cli::Flag::StringSlice("knobs", kKnobsUsage, &cmd.Knobs),
      cli::Flag::Bool("reset", "Skip loading optimization data file", &cmd.Reset),
      cli::Flag::String("session", "Preset Session ID. If omitted, a random Session ID value will be generated.",
                        &cmd.SessionId),
      cli::Flag::String("settings", "`PATH` to settings YAML file\n", &cmd.Settings),
      cli::Flag::String("mode", kModeUsage, &cmd.Mode, "tune"),
      cli::Flag::String("http-port", "REST HTTP server `port` number", &cmd.HttpPort),
  };
  // cmd is read only when the action runs, after ParseFlags has reset the String flags to their
  // defaults ("tune" for --mode) and applied the given ones.
  run.action = [&r, &cmd](cli::Context&) { return controller::RunCommand(cmd, r.run_rest); };

  cli::Command stop;
  stop.name = "stop";
  stop.description = "Stop runtime session";
  stop.action = [&r, &cmd](cli::Context&) { return controller::StopCommand(cmd, r.stop_rest); };

  // The commands are copied into the App; setup() later appends the built-in help command after
  // these five.
  a->commands = {login, logout, nats, run, stop};
  return a;
}

}  // namespace app
