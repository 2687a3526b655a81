#pragma once

// The probe-host script language and its output, kept apart from main() so that it can be
// tested without a process. kScriptHelp below describes both; `probe-host --help` prints it.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/metrics_plugin.h"

namespace probe_host {

// The longest wait a script (sleep, window) or the stand-in engine (its period) accepts.
inline constexpr double kMaxSeconds = 86400;

// The script language and the output, as `probe-host --help` prints them.
inline constexpr char kScriptHelp[] =
    R"help(Script: one command per line; blank lines and lines starting with "#" are skipped.
  set <metric> <field> <value>   configure a triple; value is the rest of the line (may be
                                 empty), with escapes \\ \n \r \t \xHH
  list                           for_each_metric
  name                           get_name
  sample system <phase>          sample_system
  sample cpu <n> <phase>         sample_cpu
  sample socket <n> <phase>      sample_socket
  window [cpu <n> | socket <n>] [<seconds>]
                                 sample_system (or sample_cpu, sample_socket of n) at
                                 phase 0, wait (at most 86400 s, a day), then at phase 1
  sleep <seconds>                wait (fractions allowed; at most 86400 s, a day)
  estimator on|off|<k>           the engine's estimator: always on, off, or on k more times
  param out_directory|shell_command|shell_timeout <value>
  root [<directory>]             the engine services' file-system root: ProcFS and g_pfs
                                 open every path under <directory> (a captured /proc or
                                 /sys tree; relative to the script file's folder, or to
                                 the working directory for -e and standard input); without
                                 a directory, the real files again. Root lines before any
                                 other command of the -e commands and a script file apply
                                 before the first object is made, so that it reads the tree
                                 from its start (standard input finds the object made)
  create                         create_object (the first object is made without it)
  destroy                        destroy_object

Output: one line per event, "<kind> <fields>", texts in double quotes with \" \\ \n \r \t
and \xHH escapes:
  command "<line>"                       each command, values of secret fields as ***
  report_value metric="m" aggregated=false normalize_by="" value=<%.17g | nan | inf>
  report_text metric="m" aggregated=false normalize_by="" text="..."
  metric "m"                             one per for_each_metric call
  name "n"
  exception <type> "<what>"              an exception left a plug-in call
  log <trace|debug|info|warn|error|critical> "<text>"
  created | created null | destroyed
  error "<text>"                         a script line that could not be run
Secret values (fields whose name contains "key", "token", "secret" or "password") are
replaced by *** wherever they would appear in the output.
)help";
static_assert(kMaxSeconds == 86400, "kScriptHelp names the longest wait");

// Splits off the first blank-separated word of rest (the script language's word rule).
std::string next_word(std::string& rest);

std::string quote(const std::string& text);

// While a Runner exists, every line of the engine's log is written to its output as a "log"
// line (through the engine's log callback, cleared once the plug-in object is gone).
class Runner {
 public:
  // What the runner writes goes to out, one line at a time, or to a function that takes each
  // line (without its newline).
  Runner(std::ostream& out, create_object_fn create, destroy_object_fn destroy);
  Runner(std::function<void(const std::string&)> emit, create_object_fn create, destroy_object_fn destroy);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The first plug-in object ("created" or "created null") is made just before the first
  // line that is not a "root" line, or by finish() when no such line comes.
  void start();
  // Makes the first object if it is still due.
  void finish();

  // The folder that relative "root" directories are taken from ("" : the working directory).
  void set_script_directory(const std::string& directory) { script_directory_ = directory; }

  // Runs one script line; false when the line could not be run (an "error" line was written).
  bool run_line(const std::string& line);
  // Runs every line; the number of lines that could not be run.
  int run_script(std::istream& in);

  // Writes a log line.
  void log_line(int level, const std::string& text);

  // Whether a plug-in object exists.
  bool has_object() const { return plugin_ != nullptr; }

  enum class Scope { kSystem, kCpu, kSocket };
  // One sample call of the object into sink (number is the CPU's or the socket's). An
  // exception that leaves it is written as an "exception" line, which is also returned
  // (without "exception "); "" when the call returned.
  std::string sample(MetricsPluginData* sink, Scope scope, unsigned number, int phase);

 private:
  void create();
  void emit(const std::string& line);
  std::string redact(std::string text) const;
  // Runs body; an exception that leaves it is written and returned as "<type> \"<what>\"".
  std::string call(const std::function<void()>& body);

  std::function<void(const std::string&)> write_;
  create_object_fn create_;
  destroy_object_fn destroy_;
  MetricsPlugin* plugin_ = nullptr;
  bool first_object_due_ = false;
  std::vector<std::string> secrets_;
  std::string script_directory_;
  std::mutex mutex_;  // log lines may come from plug-in threads
};

}  // namespace probe_host
