#pragma once

// Services that the engine process provides to plug-ins. Plug-ins only declare these; the
// definitions are resolved from the process that loads them. Formats that are the engine's
// own choice are written down next to each declaration.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "sdk/exceptions.h"
#include "sdk/spk_message.h"
#include "sdk/visibility.h"

// The engine's process-wide logger. Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error
// (spdlog::level::level_enum has the same numbers). Never null while the engine runs.
extern KNARVEL_ENGINE_API std::shared_ptr<spdlog::logger> logger;

// Tells a sampling loop whether to go on: false ends the current loop.
class KNARVEL_ENGINE_API MetricsEstimator {
 public:
  bool enabled() const;
};
extern KNARVEL_ENGINE_API MetricsEstimator g_metricsEstimator;

// Engine parameters.
class KNARVEL_ENGINE_API Parameters {
 public:
  // Output directory text; it ends with "/" so that a file name can be appended directly
  // (for example get_out_directory() + "nats.json").
  static std::string get_out_directory();
  // Command line of the persistent shell (split at blanks and tabs by its user).
  static std::string get_shell_command();
  // Default shell time-out, seconds.
  static int64_t get_shell_timeout();
};

// Duration text to milliseconds. Format: one or more "<number><unit>" parts, added up, with
// the number a decimal (fraction allowed, e.g. "1.5s") and the unit one of "ms", "s", "m",
// "h"; a bare number (no unit, the whole text) means seconds. Blanks around the text are
// ignored. Anything else, a negative duration, or one beyond the 64-bit range throws
// RuntimeException("invalid duration: '<text>'"). The result is truncated to whole ms.
KNARVEL_ENGINE_API int64_t parse_duration(const std::string& text);

// Renders a template. Variables are written "{{name}}" (blanks around the name allowed);
// name is a letter or "_" followed by letters, digits, "_" or ".". For each variable the
// lookup is called with its name; a text result is inserted as it is, a number in its
// shortest round-trip decimal form (fmt "{}": 1700000000000, 0.5, nan, inf). "{{" that does
// not open a valid variable is kept as written. Exceptions of the lookup pass to the caller.
class KNARVEL_ENGINE_API TemplateProcessor {
 public:
  using Value = std::variant<double, std::string>;
  using Lookup = std::function<Value(const std::string&)>;

  TemplateProcessor();
  ~TemplateProcessor();
  std::string render(const std::string& text, const Lookup& lookup) const;
};

// True when path names an existing file system object (any type).
KNARVEL_ENGINE_API bool file_exists(const std::string& path);

// Replaces shell-style variables: "$NAME" and "${NAME}" (NAME: a letter or "_", then letters,
// digits or "_") are replaced by lookup(NAME); "\$" gives a literal "$"; a "$" that opens no
// variable stays as written. Nothing is ever run: "$(...)" and backquotes are kept as text.
KNARVEL_ENGINE_API std::string subst_shell_var(const std::string& text,
                                               const std::function<std::string(const std::string&)>& lookup);

// Removes terminal colour and other control sequences of the form ESC "[" parameters final
// byte (CSI), and two-byte ESC sequences (ESC and one byte from "@" to "~"); every other
// character stays.
KNARVEL_ENGINE_API std::string strip_color_codes(const std::string& text);

// prefix followed by text.
KNARVEL_ENGINE_API std::string append_left(const std::string& text, const std::string& prefix);

// Hands an unexpected exception of a background task to the engine, which logs it at error
// level as "<context>: unexpected exception: <what>".
class KNARVEL_ENGINE_API TaskQueue {
 public:
  void signal(std::exception_ptr error, const std::string& context);
};
extern KNARVEL_ENGINE_API TaskQueue g_taskQueue;

// Reader of /proc files as labelled numbers. A file that cannot be read throws
// FileIOException("cannot read <path>: <reason>"). Labels per file (values in the same order):
//   /proc/stat            "cpu.user" ... "cpu.guest_nice", "cpu0.user" ..., then "intr",
//                         "ctxt", "btime", "processes", "procs_running", "procs_blocked",
//                         "softirq" (the totals of the intr and softirq lines)
//   /proc/interrupts      one label per line: the interrupt name ("0", "NMI", "LOC", ...),
//                         value the sum over all CPUs
//   /proc/net/netstat,    "<Group>.<name>" from the header/value line pairs
//   /proc/net/snmp
//   /proc/net/sockstat    "<Group>.<name>" from "Group: name value name value ..."
//   /proc/net/dev         "<iface>.rx_bytes" ... "<iface>.tx_compressed" (16 per interface)
//   /proc/diskstats       "<device>.reads_completed" ... (one per field after the name;
//                         fields past the 17 named ones are "<device>.field<n>")
//   any other file        "<key>" from lines "key value" or "key: value [unit]" (meminfo,
//                         vmstat); lines without a numeric first value are skipped
// get_cached_value(path, key) reads the file once per reader and key: for "/proc/cpuinfo"
// the keys "num_sockets" (distinct "physical id" values, at least 1), "num_cpus" ("processor"
// lines) and "num_cores" (distinct physical id / core id pairs, at least 1); for other files
// the value of that label, truncated. An unknown key throws RuntimeException.
class KNARVEL_ENGINE_API ProcFS {
 public:
  ProcFS();
  ~ProcFS();
  ProcFS(const ProcFS&) = delete;
  ProcFS& operator=(const ProcFS&) = delete;

  std::vector<double> get_v(std::string path);
  std::vector<std::string> get_v_labels(std::string path);
  int64_t get_cached_value(std::string path, std::string key);

 private:
  struct Impl;
  Impl* impl_;
};

// Process-wide file accessor. read() gives the whole content or throws
// FileIOException("cannot read <path>: <reason>"); write() replaces the content and reports
// success.
class KNARVEL_ENGINE_API FileAccessor {
 public:
  std::string read(const std::string& path);
  bool write(const std::string& path, const std::string& text);
};
extern KNARVEL_ENGINE_API FileAccessor g_pfs;
