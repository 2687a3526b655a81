#pragma once
// The controller's process-wide levelled log on standard error: no timestamps, level names
// not truncated. On a terminal: the upper-case level name in colour, a blank and the message;
// otherwise key=value text with the keys "level" and "msg" (quoted where needed).
#include <cstdio>
#include <string>

namespace logx {

enum class Level { Fatal = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

// Sets up the log once at start; debug lines are written only when `debug` is true.
void LogSetup(bool debug);
// Same, writing to `out` instead of standard error, with the terminal form chosen explicitly
// (tests).
void LogSetupTo(FILE* out, bool debug, bool terminal);

// True exactly when the build type text is "DEBUG".
bool DebugForBuildType(const std::string& build_type);

void Write(Level level, const std::string& msg);
// Flushes the log's stream (before the process ends from another thread).
void Flush();

// Logs at fatal level and ends the process with status 1, from any thread.
void Fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The logfmt value form used for the non-terminal output: bare when it is made only of
// letters, digits and -._/@^+, otherwise a double-quoted text with escapes.
std::string QuoteValue(const std::string& value);

}  // namespace logx
