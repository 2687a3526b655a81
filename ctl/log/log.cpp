/*
 * Formats and writes the process-wide log lines. The level functions format their printf arguments
 * into text and pass it to Write. Write works under one mutex in a shared State: it drops debug
 * lines unless they are enabled and builds either the coloured terminal form or the level=/msg=
 * form. LogSetup or LogSetupTo chooses the stream, the debug filter and the form. Fatal writes
 * like the others, flushes and ends the process at once.
 */
#include "log/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "utils/error.h"

namespace logx {

namespace {

// Destination, debug filter and output form. Every read and change happens under mu, so a line is
// never built from a half-applied setup and lines from several threads never interleave.
struct State {
  std::mutex mu;
  FILE* out = stderr;
  bool debug = false;
  bool terminal = false;
};

State& state() {
  static State* s = new State();  // never destroyed: other threads may log during exit
  return *s;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  // Reached only for a value outside the enum; such a level is named like info.
  return "info";
}

const char* levelUpper(Level l) {
  switch (l) {
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

int levelColour(Level l) {
  switch (l) {
    case Level::Debug: return 37;    // grey
    case Level::Warning: return 33;  // yellow
    case Level::Error:
    case Level::Fatal: return 31;  // red
    case Level::Info: return 36;   // blue
  }
  return 36;
}

bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void vwrite(Level level, const char* fmt, va_list ap) { Write(level, utils::VSprintf(fmt, ap)); }

}  // namespace

// Any byte outside the bare set forces quoting: "v1.2" stays bare, while "disk full" is quoted
// because of its blank. An empty value passes the loop untouched and comes back bare.
std::string QuoteValue(const std::string& v) {
  bool bare = true;
  for (unsigned char c : v) {
    if (!bareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return v;
  return utils::Quote(v);
}

bool DebugForBuildType(const std::string& build_type) { return build_type == "DEBUG"; }

void LogSetupTo(FILE* out, bool debug, bool terminal) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.out = out;
  s.debug = debug;
  s.terminal = terminal;
}

void LogSetup(bool debug) { LogSetupTo(stderr, debug, isatty(STDERR_FILENO) == 1); }

void Write(Level level, const std::string& msg) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (level == Level::Debug && !s.debug) return;
  // A single trailing newline belongs to the line, not to the message.
  std::string m = msg;
  // Only one newline is removed: "done\n" becomes "done", while "done\n\n" keeps one newline in
  // the message.
  if (!m.empty() && m.back() == '\n') m.pop_back();
  std::string line;
  if (s.terminal) {
    line = "\x1b[" + std::to_string(levelColour(level)) + "m" + levelUpper(level) + "\x1b[0m " + m + "\n";
  } else {
    line = std::string("level=") + levelName(level) + " msg=" + QuoteValue(m) + "\n";
  }
  // Flushed after every line so each one reaches a file or pipe at once, not only when its buffer
  // fills.
  std::fwrite(line.data(), 1, line.size(), s.out);
  std::fflush(s.out);
}

void Flush() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  std::fflush(s.out);
}

void Fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite(Level::Fatal, fmt, ap);
  va_end(ap);
  // _exit below skips stdio's exit-time flushing, so the log's stream is flushed here first.
  Flush();
  // A fatal line may come from any thread: end at once, without running exit handlers and
  // static destructors under threads that still use those objects.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

#define LOGX_LEVEL_FN(name, level)  \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    vwrite(level, fmt, ap);         \
    va_end(ap);                     \
  }
LOGX_LEVEL_FN(Error, Level::Error)
LOGX_LEVEL_FN(Warning, Level::Warning)
LOGX_LEVEL_FN(Info, Level::Info)
LOGX_LEVEL_FN(Debug, Level::Debug)
#undef LOGX_LEVEL_FN

}  // namespace logx
