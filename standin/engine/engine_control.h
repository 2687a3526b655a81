#pragma once

// Control of the engine stand-in, for tests and probe-host only: no plug-in references it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine_control {

// Parameters answered by Parameters::get_*. Defaults: out directory "$HOME/.ostrivan/"
// ("/root/.ostrivan/" without HOME), shell command "/bin/sh", shell time-out 30 s.
void set_out_directory(const std::string& directory);
void set_shell_command(const std::string& command);
void set_shell_timeout(int64_t seconds);

// Estimator: enabled() answers `enabled` for ever (default true) ...
void set_estimator_enabled(bool enabled);
// ... or true `count` more times and false after that.
void set_estimator_budget(int64_t count);
// How many times enabled() was asked since the last reset_estimator_queries().
int64_t estimator_queries();
void reset_estimator_queries();

// Root prefixed to every path that ProcFS and g_pfs open ("" by default: the real files).
// Lets tests serve /proc and /proc/sys files from a directory of their own.
void set_fs_root(const std::string& root);
std::string fs_root();

// Reads a whole file under g_pfs.read's rules, at `path` as it is (no root prefixed): a
// regular file of at most 16 MiB, opened without blocking. False, with the reason ("not a
// regular file", "file is larger than 16777216 bytes" or the system's error text), for
// anything else. For the engine's own files.
bool read_regular_file(const std::string& path, std::string* content, std::string* reason);

// Log: every line that reaches `logger` (all levels) can be captured, forwarded to a
// callback, and/or written to standard error (on by default, "[level] text").
struct LogRecord {
  int level;  // 0 trace ... 4 error, 5 critical
  std::string text;
};
void set_log_to_stderr(bool on);
void set_log_capture(bool on);
std::vector<LogRecord> captured_logs();
void clear_captured_logs();
void set_log_callback(std::function<void(const LogRecord&)> callback);  // empty: none

// The latest 100 exceptions handed to TaskQueue::signal, as "<context>: <what>", oldest
// first, and how many were handed in all.
std::vector<std::string> signalled_tasks();
int64_t signalled_task_count();

// Back to the defaults above (log capture off and cleared, no callback, stderr on).
void reset();

}  // namespace engine_control
