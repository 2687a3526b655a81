#pragma once

// The stand-in engine's sampling: the plug-ins named in the work directory's
// knarvel-runtime.metrics, configured and sampled in measurement windows, each value appended
// to the samples journal.
//
// knarvel-runtime.metrics, one command per line ("#" starts a comment line):
//   set <plug-in> <metric> <field> <value>   a setting, as probe-host's "set" for that plug-in
//   plugin <plug-in>                         a plug-in sampled without settings
//   period <seconds>                         the length of a window (default 1)
//   journal_limit <bytes>                    when the journal grows past this size (default
//                                            4 MiB) it becomes knarvel-runtime.samples.1 (the
//                                            one before is dropped) and a new one is begun
//   param|estimator|root ...                 the engine services, as probe-host's commands
// A plug-in is a name looked up in the product directory (probe-proc) or a path; it is loaded
// and its object made where it is first named, so engine service lines before it apply to its
// object's creation too.
//
// knarvel-runtime.samples, one JSON object per line:
//   {"time":..., "window":N, "phase":0|1, "plugin":P, "metric":M, ["cpu":C | "socket":S,]
//    "value":V | "text":T}           one reported value (a NaN value is null)
//   {"time":..., "window":N, "plugin":P, "error":E}
//                                    a plug-in that could not be loaded, made or configured
//                                    (window 0), or a sample call that failed

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace runtime_standin {

struct PluginSlot;

class Sampler {
 public:
  // log(level, text) relays a line of the engine's log ("I", "W"; "E" for the engine's own
  // failures only).
  using LogFn = std::function<void(const std::string& level, const std::string& text)>;

  Sampler(std::string plugin_directory, std::string journal_path, LogFn log);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Reads the configuration and loads, makes and configures its plug-ins. False (with error
  // set to "line N: ...") when a line cannot be understood; a plug-in that fails is journaled
  // and logged, and left out of the windows, but is no configuration error.
  bool configure(std::istream& in, std::string* error);

  // How many plug-ins were named.
  size_t plugin_count() const;

  // Samples windows one after another until the process ends (never returns).
  [[noreturn]] void run();

  // One window: phase 0 of every plug-in (system, every CPU, every socket), period, phase 1.
  void window();

 private:
  bool command(const std::string& line, std::string* error);
  PluginSlot* slot(const std::string& name);
  void write(const nlohmann::json& entry);
  // Relays the engine's log (a runner takes it while it is made).
  void take_log();

  std::string plugin_directory_;
  std::string journal_path_;
  LogFn log_;
  std::vector<std::unique_ptr<PluginSlot>> plugins_;
  double period_seconds_ = 1;
  uint64_t journal_limit_ = 4u << 20;
  uint64_t journal_size_ = 0;
  uint64_t window_ = 0;
  std::vector<unsigned> cpus_;
  std::vector<unsigned> sockets_;
};

}  // namespace runtime_standin
