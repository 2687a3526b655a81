#pragma once

// The stand-in engine's sampling: the plug-ins named in the work directory's
// knarvel-runtime.metrics, configured and sampled in measurement windows, each value appended
// to the samples journal.
//
// knarvel-runtime.metrics, one command per line ("#" starts a comment line):
//   set <plug-in> <metric> <field> <value>   a setting, as probe-host's "set" for that plug-in
//   plugin <plug-in>                         a plug-in sampled without settings
//   period <seconds>                         the length of a window (default 1, at most 86400)
//   journal_limit <bytes>                    when a journal grows past this size (default
//                                            4 MiB, at most 1 TiB) it becomes <journal>.1 (the
//                                            one before is dropped) and a new one is begun; it
//                                            holds for the samples and the request journal
//   param|estimator|root ...                 the engine services, as probe-host's commands
// A plug-in is a name looked up in the product directory (probe-proc) or a path; it is loaded
// and its object made where it is first named, so engine service lines before it apply to its
// object's creation too.
//
// knarvel-runtime.samples, one JSON object per line (journal_file.h: capped, whole lines, never
// through a symbolic link):
//   {"time":..., "window":N, "phase":0|1, "plugin":P, "metric":M, ["cpu":C | "socket":S,]
//    "value":V | "text":T}           one reported value (a NaN value is null)
//   {"time":..., "window":N, "plugin":P, "error":E}
//                                    a plug-in that could not be loaded, made or configured
//                                    (window 0), or a sample call that failed
//
// The log tells each distinct failure of a plug-in (an exception that left its call, a line it
// logged while called) once per run of failures: a window in which the plug-in neither failed
// nor logged a warning or an error ends the run. Lines logged by other threads (a plug-in's
// own, the engine's) are one more source with runs of their own. A run says at most 64
// different texts; it says once that it counts the further ones, and the window that ends it
// says how many it left out. Texts longer than 4096 bytes are cut, their length noted. A call
// that has not returned after a window's length (at least one second) is said once: the
// plug-in's thread cannot be taken back, so sampling waits for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "journal_file.h"

namespace runtime_standin {

struct PluginSlot;

// A run of failures of one source (a plug-in, or the threads outside plug-in calls): the texts
// said in it, and how many new texts were left out once it had said its fill.
struct FailureRun {
  std::vector<std::string> said;
  uint64_t unsaid = 0;
  bool failed_in_window = false;
};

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

  // The journal_limit of the configuration (default 4 MiB).
  static constexpr uint64_t kDefaultJournalLimit = 4u << 20;
  uint64_t journal_limit() const { return journal_limit_; }

  // Samples windows one after another until the process ends (never returns).
  [[noreturn]] void run();

  // One window: phase 0 of every plug-in (system, every CPU, every socket), period, phase 1.
  void window();

  // Finishes the samples journal (JournalFile::finish) before the process ends.
  void finish_journal() { journal_.finish(); }

 private:
  bool command(const std::string& line, std::string* error);
  PluginSlot* slot(const std::string& name);
  void write(const nlohmann::json& entry);
  // Relays the engine's log (a runner takes it while it is made).
  void take_log();
  // Logs text of a source (who) unless it was said in the run, or the run has said its fill; a
  // failure also keeps the source's run going through the current window.
  void say(FailureRun& run, const std::string& who, const char* level, const std::string& text, bool failure = false);
  // Ends the run of each source that did not fail in the window, with the count it left out.
  void end_window();

  class Call;
  struct CallName {
    const char* what = "";
    int phase = -1;              // -1: no sample call
    const char* unit = nullptr;  // "cpu", "socket" or none
    unsigned number = 0;
    std::string text() const;
  };
  // Says once which call has not returned in time.
  void watch_calls();

  std::string plugin_directory_;
  LogFn log_;
  JournalFile journal_;
  std::vector<std::unique_ptr<PluginSlot>> plugins_;
  // The runs of failures (of every plug-in, and of others_) are taken under said_mutex_: lines
  // of other threads come at any time.
  std::mutex said_mutex_;
  static constexpr const char* kOthers = "the threads outside plug-in calls";
  FailureRun others_;
  double period_seconds_ = 1;
  uint64_t journal_limit_ = kDefaultJournalLimit;
  uint64_t window_ = 0;
  std::vector<unsigned> cpus_;
  std::vector<unsigned> sockets_;

  // The plug-in call under way (set by Call, read by the watchdog and the log relay).
  std::mutex call_mutex_;
  std::condition_variable call_started_;
  PluginSlot* call_plugin_ = nullptr;  // null between calls
  CallName call_;
  std::thread::id call_thread_;
  std::chrono::steady_clock::time_point call_deadline_;
  double call_limit_seconds_ = 0;
  uint64_t call_serial_ = 0;
  uint64_t call_said_ = 0;  // the serial of the last call said
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace runtime_standin
