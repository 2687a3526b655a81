/*
 * Runs a line-based script against one metrics plug-in object made and destroyed through the given
 * create and destroy functions, writing every event as one output line. run_line splits a line
 * into words with next_word, echoes it as a "command" line, and either changes engine_control
 * settings or calls the object through call, which turns an escaping exception into an "exception"
 * line. Plug-in reports reach the output through PrintingSink, and the engine's log through the
 * callback the Runner installs. Every line passes emit, which holds mutex_ and replaces each
 * recorded secret value with "***" before writing.
 */
#include "script.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/escape.h"
#include "engine_control.h"

namespace probe_host {
namespace {

// %.17g keeps enough digits for the text to read back as the same double, so 0.1 prints as
// 0.10000000000000001.
std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string record_fields(const MetricsPlugin::Metric& metric) {
  return "metric=" + quote(metric.name) + " aggregated=" + (metric.aggregated ? "true" : "false") +
         " normalize_by=" + quote(metric.normalize_by);
}

// The match is case-insensitive and on substrings, so a field named "ApiKey" or "auth_token"
// counts as secret.
bool is_secret_field(std::string field) {
  for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"key", "token", "secret", "password"})
    if (field.find(word) != std::string::npos) return true;
  return false;
}

// Only spaces and tabs are stripped; an all-blank text gives "".
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 'r')
      out += '\r';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

// Trailing text and values out of range (errno ERANGE) make the word invalid, so "12s" is
// rejected.
bool parse_int(const std::string& word, long long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(word.c_str(), &end, 10);
  return *end == '\0' && errno == 0;
}

// NaN, infinities and negative values are rejected, so every accepted value can be compared with
// kMaxSeconds.
bool parse_seconds(const std::string& word, double& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return *end == '\0' && std::isfinite(value) && value >= 0;
}

std::string too_long(const char* verb) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: at most %g seconds", verb, kMaxSeconds);
  return text;
}

// seconds is within kMaxSeconds: the conversion to the clock's whole units cannot overflow.
void wait_seconds(double seconds) {
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// __cxa_demangle returns a malloc'd buffer, freed here by std::free; when demangling fails the raw
// name is returned.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? text.get() : name;
}

// Turns each report from the plug-in into a "report_value" or "report_text" line passed to emit.
class PrintingSink final : public MetricsPluginData {
 public:
  explicit PrintingSink(std::function<void(const std::string&)> emit) : emit_(std::move(emit)) {}
  void report_value(const MetricsPlugin::Metric& metric, double value) override {
    emit_("report_value " + record_fields(metric) + " value=" + format_double(value));
  }
  void report_text(const MetricsPlugin::Metric& metric, const std::string& value) override {
    emit_("report_text " + record_fields(metric) + " text=" + quote(value));
  }

 private:
  std::function<void(const std::string&)> emit_;
};

const char* level_name(int level) {
  static const char* const kNames[] = {"trace", "debug", "info", "warn", "error", "critical"};
  // Levels 0 to 5 map onto the names in order; any other level prints as "off".
  return level >= 0 && level < 6 ? kNames[level] : "off";
}

}  // namespace

// Only the one separator after the word is consumed, so further blanks stay in rest: "f  x" gives
// "f" and leaves " x", which set then keeps as its value.
std::string next_word(std::string& rest) {
  size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t end = rest.find_first_of(" \t", begin);
  std::string word = rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  rest = end == std::string::npos ? "" : rest.substr(end + 1);
  return word;
}

std::string quote(const std::string& text) { return '"' + escape_controls(text, /*quote_marks=*/true) + '"'; }

Runner::Runner(std::ostream& out, create_object_fn create, destroy_object_fn destroy)
    : Runner(
          [&out](const std::string& line) {
            out << line << '\n';
            out.flush();
          },
          create, destroy) {}

// The callback captures this, so the destructor must clear it before the Runner goes away.
Runner::Runner(std::function<void(const std::string&)> emit, create_object_fn create, destroy_object_fn destroy)
    : write_(std::move(emit)), create_(create), destroy_(destroy) {
  engine_control::set_log_callback(
      [this](const engine_control::LogRecord& record) { log_line(record.level, record.text); });
}

Runner::~Runner() {
  // The object is destroyed before the log callback is cleared, so anything it logs while being
  // destroyed still reaches the output.
  if (plugin_ != nullptr) destroy_(plugin_);
  engine_control::set_log_callback(nullptr);
}

void Runner::start() { first_object_due_ = true; }

void Runner::finish() {
  // Runs at most once after start(); run_line calls it before each non-root command.
  if (!first_object_due_) return;
  first_object_due_ = false;
  create();
}

void Runner::create() {
  // If create_ throws, the assignment never happens and plugin_ stays null, so the line reads
  // "created null".
  call([this] { plugin_ = create_(); });
  emit(plugin_ ? "created" : "created null");
}

void Runner::emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_(redact(line));
}

std::string Runner::redact(std::string text) const {
  for (const auto& secret : secrets_) {
    // Searching again from at + 3 skips the "***" just written; with secret "abc", "k=abc abc"
    // becomes "k=*** ***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

void Runner::log_line(int level, const std::string& text) {
  emit(std::string("log ") + level_name(level) + " " + quote(text));
}

// Returns "" when body returns; otherwise the failure text, which has also been written.
std::string Runner::call(const std::function<void()>& body) {
  std::string failure;
  try {
    body();
    return "";
  } catch (const std::exception& e) {
    failure = demangle(abi::__cxa_current_exception_type()->name()) + " " + quote(e.what());
  } catch (...) {
    failure = demangle(abi::__cxa_current_exception_type()->name()) + " \"\"";
  }
  emit("exception " + failure);
  return failure;
}

std::string Runner::sample(MetricsPluginData* sink, Scope scope, unsigned number, int phase) {
  return call([&] {
    if (scope == Scope::kCpu)
      plugin_->sample_cpu(sink, number, phase);
    else if (scope == Scope::kSocket)
      plugin_->sample_socket(sink, number, phase);
    else
      plugin_->sample_system(sink, phase);
  });
}

bool Runner::run_line(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string rest = line;
  std::string verb = next_word(rest);
  // Blank and comment lines return before finish(), so they do not make the first object.
  if (verb.empty() || verb[0] == '#') return true;
  // A plug-in that reads the engine's files when it is made must see the script's root.
  if (verb != "root") finish();

  auto fail = [this](const std::string& text) {
    emit("error " + quote(text));
    return false;
  };

  if (verb == "set") {
    std::string metric = next_word(rest);
    std::string field = next_word(rest);
    if (metric.empty() || field.empty()) return fail("usage: set <metric> <field> <value>");
    std::string value = unescape(rest);
    // The secret is recorded before the command is echoed, so the echo and any later line naming
    // the value are redacted; the push holds mutex_ because emit reads secrets_ from other
    // threads.
    if (is_secret_field(field) && !value.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      secrets_.push_back(value);
    }
    // The echo uses the raw text after the field, or "***" for a secret field.
    std::string shown = rest.empty() ? "" : ' ' + (is_secret_field(field) ? std::string("***") : rest);
    emit("command " + quote("set " + metric + " " + field + shown));
    // The set is echoed and its secret recorded even when no object exists; only the plug-in call
    // is skipped.
    if (plugin_ == nullptr) return fail("no plug-in object");
    call([&] { plugin_->set_metric_parameter(metric, field, value); });
    return true;
  }

  emit("command " + quote(line));
  PrintingSink sink([this](const std::string& text) { emit(text); });

  if (verb == "create") {
    // Since finish() has already run, a script whose first command is "create" fails here unless
    // the first object came out null.
    if (plugin_ != nullptr) return fail("a plug-in object exists already");
    create();
    return true;
  }
  if (verb == "sleep") {
    double seconds;
    if (!parse_seconds(next_word(rest), seconds)) return fail("usage: sleep <seconds>");
    if (seconds > kMaxSeconds) return fail(too_long("sleep"));
    wait_seconds(seconds);
    return true;
  }
  if (verb == "estimator") {
    std::string mode = next_word(rest);
    long long count;
    if (mode == "on")
      engine_control::set_estimator_enabled(true);
    else if (mode == "off")
      engine_control::set_estimator_enabled(false);
    else if (parse_int(mode, count) && count >= 0)
      engine_control::set_estimator_budget(count);
    else
      return fail("usage: estimator on|off|<count>");
    return true;
  }
  if (verb == "param") {
    std::string name = next_word(rest);
    std::string value = unescape(rest);
    long long seconds;
    // shell_timeout takes only an integer; any other value gives the usage error.
    if (name == "out_directory")
      engine_control::set_out_directory(value);
    else if (name == "shell_command")
      engine_control::set_shell_command(value);
    else if (name == "shell_timeout" && parse_int(value, seconds))
      engine_control::set_shell_timeout(seconds);
    else
      return fail("usage: param out_directory|shell_command|shell_timeout <value>");
    return true;
  }

  if (verb == "root") {
    const std::string written = unescape(trim(rest));
    std::string directory = written;
    // Absolute paths and an empty script directory leave the path unchanged; relative paths are
    // joined to the script directory.
    if (!directory.empty() && directory[0] != '/' && !script_directory_.empty())
      directory = script_directory_ + "/" + directory;
    std::error_code error;
    // An empty directory skips the check and resets the root to the real files; error_code keeps
    // is_directory from throwing, and a missing path counts as not a directory.
    if (!directory.empty() && !std::filesystem::is_directory(directory, error))
      return fail("not a directory: " + written);
    engine_control::set_fs_root(directory);
    return true;
  }

  // Every command from here on needs a plug-in object.
  if (plugin_ == nullptr) return fail("no plug-in object");

  if (verb == "destroy") {
    destroy_(plugin_);
    plugin_ = nullptr;
    emit("destroyed");
  } else if (verb == "list") {
    call([&] { plugin_->for_each_metric([&](const std::string& name) { emit("metric " + quote(name)); }); });
  } else if (verb == "name") {
    call([&] { emit("name " + quote(plugin_->get_name())); });
  } else if (verb == "sample") {
    std::string scope = next_word(rest);
    long long number = 0, phase = 0;
    if (scope == "system") {
      if (!parse_int(next_word(rest), phase)) return fail("usage: sample system <phase>");
      sample(&sink, Scope::kSystem, 0, static_cast<int>(phase));
    } else if (scope == "cpu" || scope == "socket") {
      if (!parse_int(next_word(rest), number) || number < 0 || !parse_int(next_word(rest), phase))
        return fail("usage: sample " + scope + " <number> <phase>");
      sample(&sink, scope == "cpu" ? Scope::kCpu : Scope::kSocket, static_cast<unsigned>(number),
             static_cast<int>(phase));
    } else {
      return fail("usage: sample system|cpu|socket ...");
    }
  } else if (verb == "window") {
    const char* usage = "usage: window [cpu <number> | socket <number>] [<seconds>]";
    double seconds = 0;
    long long number = 0;
    std::string word = next_word(rest);
    // A first word other than cpu or socket is taken as the seconds, so "window 2" samples the
    // system over 2 seconds.
    const Scope scope = word == "cpu" ? Scope::kCpu : word == "socket" ? Scope::kSocket : Scope::kSystem;
    if (scope != Scope::kSystem) {
      if (!parse_int(next_word(rest), number) || number < 0) return fail(usage);
      word = next_word(rest);
    }
    if (!word.empty() && !parse_seconds(word, seconds)) return fail(usage);
    if (seconds > kMaxSeconds) return fail(too_long("window"));
    // Phase 0, the wait, then phase 1; with no seconds given the two samples follow at once.
    sample(&sink, scope, static_cast<unsigned>(number), 0);
    wait_seconds(seconds);
    sample(&sink, scope, static_cast<unsigned>(number), 1);
  } else {
    return fail("unknown command: " + verb);
  }
  return true;
}

// A failed line does not stop the script; the return value counts the failed lines, for example 2
// when two lines wrote an "error".
int Runner::run_script(std::istream& in) {
  int failed = 0;
  std::string line;
  while (std::getline(in, line))
    if (!run_line(line)) ++failed;
  return failed;
}

}  // namespace probe_host
