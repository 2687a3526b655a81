// The engine services that plug-ins take from the process, and the stand-in's control API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "engine_control.h"
#include "sdk/engine.h"

namespace {

// These defaults, like every other field of State, are restored by engine_control::reset().
const char* const kDefaultShellCommand = "/bin/sh";
constexpr int64_t kDefaultShellTimeout = 30;
// Anyone on the bus can make a request server signal: only the latest are kept.
constexpr size_t kKeptSignals = 100;
// The files the engine reads are small; a crafted root must not make one huge.
constexpr size_t kMaxReadBytes = 16u << 20;

// `mutex` guards the configuration strings and the signal record, and `log_mutex` guards the log
// fields. The estimator fields are atomics and are read and written without either lock.
struct State {
  std::mutex mutex;
  std::string out_directory;
  std::string shell_command = kDefaultShellCommand;
  int64_t shell_timeout = kDefaultShellTimeout;
  std::string fs_root;

  std::atomic<bool> estimator_enabled{true};
  // A positive budget answers true that many times and then stays at 0. A budget of 0 always
  // answers false.
  std::atomic<int64_t> estimator_budget{-1};  // -1: answer estimator_enabled
  std::atomic<int64_t> estimator_queries{0};

  std::mutex log_mutex;
  bool log_to_stderr = true;
  bool log_capture = false;
  std::vector<engine_control::LogRecord> logs;
  std::function<void(const engine_control::LogRecord&)> log_callback;

  // `signal_count` keeps counting after old entries are dropped from `signalled`, so it can exceed
  // kKeptSignals.
  std::deque<std::string> signalled;  // the latest kKeptSignals
  int64_t signal_count = 0;
  // A reference that is never released (the state is never destroyed) keeps the logger usable
  // by plug-in threads that still log while the process exits, after the global's destructor.
  std::shared_ptr<spdlog::logger> kept_logger;

  State() { out_directory = default_out_directory(); }

  // HOME "/home/u" gives "/home/u/.ostrivan/". A trailing slash is not doubled. The empty check
  // before `back()` keeps that call off an empty string.
  static std::string default_out_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "/root/.ostrivan/";
    std::string dir = home;
    if (dir.back() != '/') dir += '/';
    return dir + ".ostrivan/";
  }
};

// Never destroyed: plug-in threads may still log or signal while the process exits.
State& state() {
  // Function-local static initialisation is thread-safe, so the first caller from any thread
  // creates the one State.
  static State* s = new State;
  return *s;
}

// Routes every log line to the capture, the callback and standard error, as configured.
class ControlSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink's own mutex serialises calls here. The callback and the write to standard error run
  // after `log_mutex` is released, so a callback may call the engine_control setters that take
  // that lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is copied because the message's view lives only for this call.
    engine_control::LogRecord record{static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size())};
    State& s = state();
    std::function<void(const engine_control::LogRecord&)> callback;
    bool to_stderr;
    {
      std::lock_guard<std::mutex> lock(s.log_mutex);
      if (s.log_capture) s.logs.push_back(record);
      callback = s.log_callback;
      to_stderr = s.log_to_stderr;
    }
    if (callback) callback(record);
    if (to_stderr) {
      auto level = spdlog::level::to_string_view(msg.level);
      std::cerr << "[" << std::string_view(level.data(), level.size()) << "] " << record.text << '\n';
    }
  }
  void flush_() override { std::cerr.flush(); }
};

std::shared_ptr<spdlog::logger> make_logger() {
  // The level is trace, so every message reaches ControlSink. Which lines are kept is then decided
  // by the capture, callback and stderr settings.
  auto log = std::make_shared<spdlog::logger>("knarvel-runtime", std::make_shared<ControlSink>());
  log->set_level(spdlog::level::trace);
  state().kept_logger = log;
  return log;
}

// A name starts with a letter or underscore and goes on with letters, digits or underscores.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// This runs during static initialisation and creates State through state() on first use.
std::shared_ptr<spdlog::logger> logger = make_logger();

MetricsEstimator g_metricsEstimator;

// Every call counts as a query. While the budget is positive, a successful compare-exchange takes
// one unit and answers true; a failed exchange reloads `budget`, so the loop re-checks the current
// value. For example, a budget of 2 gives true, true, then false until it is changed. Only a
// budget of -1 reaches `estimator_enabled`.
bool MetricsEstimator::enabled() const {
  State& s = state();
  s.estimator_queries.fetch_add(1);
  int64_t budget = s.estimator_budget.load();
  while (budget > 0) {
    if (s.estimator_budget.compare_exchange_weak(budget, budget - 1)) return true;
  }
  if (budget == 0) return false;
  return s.estimator_enabled.load();
}

// Each getter returns a copy taken under the lock, so a concurrent setter never leaves the caller
// with a torn string.
std::string Parameters::get_out_directory() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().out_directory;
}
std::string Parameters::get_shell_command() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().shell_command;
}
int64_t Parameters::get_shell_timeout() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().shell_timeout;
}

// Returns milliseconds. The text is a run of number-and-unit pieces with no separators. Blanks are
// allowed only at the ends, and there is no sign. For example, "1h30m" gives 3600000 + 1800000 =
// 5400000, and "250ms" gives 250.
int64_t parse_duration(const std::string& text) {
  auto invalid = [&]() -> RuntimeException { return RuntimeException("invalid duration: '" + text + "'"); };
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // Empty or all-blank text is refused.
  if (begin == end) throw invalid();

  long double total_ms = 0;
  size_t i = begin;
  bool first = true;
  while (i < end) {
    size_t start = i;
    while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
    size_t int_digits = i - start;
    size_t frac_digits = 0;
    if (i < end && text[i] == '.') {
      ++i;
      size_t frac_start = i;
      while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
      frac_digits = i - frac_start;
    }
    // A piece with no digits is refused. This covers "." and "s", and also an inner blank, as in
    // "1h 2m".
    if (int_digits + frac_digits == 0) throw invalid();
    // strtold reads exactly the digit span, so forms such as "5." and ".5" are accepted.
    long double number = std::strtold(text.substr(start, i - start).c_str(), nullptr);
    long double unit_ms;
    // Only a number alone is taken as seconds: "1.5" gives 1500. A unitless number after another
    // piece, as in "1m10", throws.
    if (i == end && first) {
      unit_ms = 1000;  // a bare number: seconds
    } else if (text.compare(i, 2, "ms") == 0) {
      unit_ms = 1, i += 2;
    } else if (i < end && text[i] == 's') {
      unit_ms = 1000, i += 1;
    } else if (i < end && text[i] == 'm') {
      unit_ms = 60000, i += 1;
    } else if (i < end && text[i] == 'h') {
      unit_ms = 3600000, i += 1;
    } else {
      throw invalid();
    }
    total_ms += number * unit_ms;
    first = false;
  }
  // The negated comparison throws unless the total fits in int64_t. The cast then drops fractions,
  // so "1.0005s" gives 1000.
  if (!(total_ms < static_cast<long double>(std::numeric_limits<int64_t>::max()))) throw invalid();
  return static_cast<int64_t>(total_ms);
}

TemplateProcessor::TemplateProcessor() = default;
TemplateProcessor::~TemplateProcessor() = default;

// Replaces "{{ name }}" with the lookup's value. Spaces may surround the name, and the name may
// contain dots after its first character. A double is formatted with fmt's "{}"; any other value
// must hold a std::string.
std::string TemplateProcessor::render(const std::string& text, const Lookup& lookup) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    size_t p = open + 2;
    while (p < text.size() && text[p] == ' ') ++p;
    size_t name_start = p;
    if (p < text.size() && is_name_start(text[p])) {
      ++p;
      while (p < text.size() && (is_name_char(text[p]) || text[p] == '.')) ++p;
    }
    size_t name_end = p;
    while (p < text.size() && text[p] == ' ') ++p;
    // The name must be non-empty and be followed, after optional spaces, by "}}". So "{{ a b }}"
    // and "{{}}" stay as text.
    if (name_end > name_start && text.compare(p, 2, "}}") == 0) {
      Value value = lookup(text.substr(name_start, name_end - name_start));
      if (const auto* number = std::get_if<double>(&value)) {
        out += fmt::format("{}", *number);
      } else {
        out += std::get<std::string>(value);
      }
      i = p + 2;
    } else {
      // Not a variable here; a later "{" may still open one ("{{{name}}").
      out += '{';
      // For "{{{x}}}", the first "{" is emitted and the scan resumes one character later. There it
      // finds "{{x}}", so the output is "{" + value + "}".
      i = open + 1;
    }
  }
  return out;
}

// stat follows symbolic links, so a dangling link reports false, as does any other stat failure.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Expands $NAME and ${NAME} through the lookup, and "\$" becomes a literal "$". For example,
// "a$HOME/b" with HOME = "/h" gives "a/h/b". A "$" that does not start a valid name is kept, so
// "$5", "${1}" and an unclosed "${a" pass through unchanged.
std::string subst_shell_var(const std::string& text, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      size_t p = i + 2;
      if (p < text.size() && is_name_start(text[p])) {
        ++p;
        while (p < text.size() && is_name_char(text[p])) ++p;
        if (p < text.size() && text[p] == '}') {
          out += lookup(text.substr(i + 2, p - i - 2));
          i = p + 1;
          continue;
        }
      }
    } else if (i + 1 < text.size() && is_name_start(text[i + 1])) {
      size_t p = i + 2;
      while (p < text.size() && is_name_char(text[p])) ++p;
      out += lookup(text.substr(i + 1, p - i - 1));
      i = p;
      continue;
    }
    out += '$';
    ++i;
  }
  return out;
}

// Removes ANSI escape sequences. A CSI sequence is ESC "[" followed by bytes 0x20–0x3f and one
// final byte 0x40–0x7e; the other form is ESC followed by one byte 0x40–0x7e. For example,
// "\x1b[31mred\x1b[0m" gives "red". After an ESC followed by any other byte, only the ESC is
// dropped.
std::string strip_color_codes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    ++i;  // ESC
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x3f)
        ++i;
      if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 && static_cast<unsigned char>(text[i]) <= 0x7e)
        ++i;
    } else if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 &&
               static_cast<unsigned char>(text[i]) <= 0x7e) {
      ++i;
    }
  }
  return out;
}

std::string append_left(const std::string& text, const std::string& prefix) { return prefix + text; }

spk::LiveMessage::LiveMessage() {
  msgType = 2;
  msgName = "Live Notification";
}

TaskQueue g_taskQueue;

// A null pointer or a non-std exception leaves the text "unknown exception".
void TaskQueue::signal(std::exception_ptr error, const std::string& context) {
  std::string what = "unknown exception";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& kept = state().signalled;
    // Once 100 entries are held, the oldest is dropped before the new one is added.
    if (kept.size() == kKeptSignals) kept.pop_front();
    kept.push_back(context + ": " + what);
    ++state().signal_count;
  }
  // Logging happens after the lock is released, so a log callback may call signalled_tasks()
  // without blocking on `mutex`.
  logger->error("{}: unexpected exception: {}", context, what);
}

FileAccessor g_pfs;

// The root and the path are joined by plain concatenation, with no separator added. With an empty
// root, the path is used as given.
std::string FileAccessor::read(const std::string& path) {
  std::string content, reason;
  if (!engine_control::read_regular_file(engine_control::fs_root() + path, &content, &reason))
    throw FileIOException("cannot read " + path + ": " + reason);
  return content;
}

// Reports failure by returning false rather than throwing. Without O_CREAT, only an existing file
// can be written.
bool FileAccessor::write(const std::string& path, const std::string& text) {
  std::string full = engine_control::fs_root() + path;
  // As the reader: a FIFO must not hold the caller in open(), and only a regular file takes
  // the text (O_TRUNC leaves any other kind alone).
  int fd = ::open(full.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // An error reported by close also fails the write.
  if (::close(fd) != 0) ok = false;
  return ok;
}

namespace engine_control {

// `content` is set only on success, and `reason` only on failure. After open succeeds, Closer
// closes the descriptor on every return path.
bool read_regular_file(const std::string& path, std::string* content, std::string* reason) {
  // O_NONBLOCK: a FIFO must not hold the caller in open() for ever (it is refused below).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  auto fail = [&](const std::string& why) {
    *reason = why;
    return false;
  };
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // Only regular files: a device (a link to /dev/zero) never ends. /proc and /sys files are
  // regular; they report no size, so the size is checked again while reading.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "file is larger than " + std::to_string(kMaxReadBytes) + " bytes";
  // A size that is already too large is refused before any read.
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) return fail(too_large);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    // The check comes before the append, so the text never exceeds kMaxReadBytes. Exactly 16 MiB
    // is accepted; one byte more is refused.
    if (text.size() + static_cast<size_t>(n) > kMaxReadBytes) return fail(too_large);
    text.append(buffer, static_cast<size_t>(n));
  }
  *content = std::move(text);
  return true;
}

void set_out_directory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().out_directory = directory;
}
void set_shell_command(const std::string& command) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().shell_command = command;
}
void set_shell_timeout(int64_t seconds) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().shell_timeout = seconds;
}
// The budget is reset to -1 so that the flag takes effect on the next query.
void set_estimator_enabled(bool enabled) {
  state().estimator_enabled = enabled;
  state().estimator_budget = -1;
}
// A negative count becomes 0, meaning always false. Only set_estimator_enabled() or reset()
// restore the -1 mode.
void set_estimator_budget(int64_t count) { state().estimator_budget = count < 0 ? 0 : count; }
int64_t estimator_queries() { return state().estimator_queries.load(); }
void reset_estimator_queries() { state().estimator_queries = 0; }

void set_fs_root(const std::string& root) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().fs_root = root;
}
std::string fs_root() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().fs_root;
}

void set_log_to_stderr(bool on) {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  state().log_to_stderr = on;
}
void set_log_capture(bool on) {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  state().log_capture = on;
}
std::vector<LogRecord> captured_logs() {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  return state().logs;
}
void clear_captured_logs() {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  state().logs.clear();
}
// The callback is invoked on whichever thread logs, outside `log_mutex`.
void set_log_callback(std::function<void(const LogRecord&)> callback) {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  state().log_callback = std::move(callback);
}
// Entries are returned oldest first, at most kKeptSignals of them.
std::vector<std::string> signalled_tasks() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return {state().signalled.begin(), state().signalled.end()};
}
int64_t signalled_task_count() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().signal_count;
}

// The two locks are taken one after the other, never together. The estimator atomics are reset
// between them.
void reset() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.out_directory = State::default_out_directory();
    s.shell_command = kDefaultShellCommand;
    s.shell_timeout = kDefaultShellTimeout;
    s.fs_root.clear();
    s.signalled.clear();
    s.signal_count = 0;
  }
  s.estimator_enabled = true;
  s.estimator_budget = -1;
  s.estimator_queries = 0;
  std::lock_guard<std::mutex> lock(s.log_mutex);
  s.log_to_stderr = true;
  s.log_capture = false;
  s.logs.clear();
  s.log_callback = nullptr;
}

}  // namespace engine_control
