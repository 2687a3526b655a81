#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_control.h"
#include "probe-host/plugin_loader.h"
#include "probe-host/script.h"

namespace runtime_standin {

using json = nlohmann::json;
using probe_host::Runner;

struct PluginSlot {
  std::string name;
  // The last exception the runner wrote.
  std::string last_exception;
  FailureRun run;
  std::unique_ptr<Runner> runner;
};

namespace {

// Longer texts are cut: a plug-in's exception may carry a whole reply or file, more than a log
// event can hold.
constexpr size_t kMaxSaidBytes = 4096;
// Distinct texts said per run of failures; later new ones are only counted, so that a plug-in
// with ever new texts cannot flood the log.
constexpr size_t kMaxSaid = 64;
constexpr uint64_t kMaxJournalLimit = uint64_t{1} << 40;
// A call is overdue after a window's length, but not before a second: a plug-in may well take
// a fraction of a second to read its source.
constexpr double kMinOverdueSeconds = 1;

std::string cut_text(const std::string& text) {
  if (text.size() <= kMaxSaidBytes) return text;
  size_t end = kMaxSaidBytes;
  // Not inside a UTF-8 sequence: the text goes into protobuf strings.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + " ... (cut, " + std::to_string(text.size()) + " bytes in all)";
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

std::string now_text() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03ldZ", buffer, ts.tv_nsec / 1000000);
  return out;
}

// "0-3,6" as in /sys/devices/system/cpu/online.
std::vector<unsigned> parse_cpu_list(const std::string& text) {
  std::vector<unsigned> cpus;
  std::stringstream in(text);
  std::string range;
  while (std::getline(in, range, ',')) {
    unsigned first = 0, last = 0;
    if (std::sscanf(range.c_str(), "%u-%u", &first, &last) == 2) {
      for (unsigned c = first; c <= last && c - first < 4096; ++c) cpus.push_back(c);
    } else if (std::sscanf(range.c_str(), "%u", &first) == 1) {
      cpus.push_back(first);
    }
  }
  return cpus;
}

std::vector<unsigned> online_cpus() {
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string text;
  std::vector<unsigned> cpus;
  if (in && std::getline(in, text)) cpus = parse_cpu_list(text);
  if (cpus.empty()) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned c = 0; c < n; ++c) cpus.push_back(c);
  }
  return cpus;
}

std::vector<unsigned> sockets_of(const std::vector<unsigned>& cpus) {
  std::set<unsigned> sockets;
  for (unsigned cpu : cpus) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id");
    long id = -1;
    if (in >> id && id >= 0) sockets.insert(static_cast<unsigned>(id));
  }
  if (sockets.empty()) sockets.insert(0);
  return {sockets.begin(), sockets.end()};
}

// Writes every value a sample call reports as one journal line.
class JournalSink final : public MetricsPluginData {
 public:
  JournalSink(json context, std::function<void(const json&)> write)
      : context_(std::move(context)), write_(std::move(write)) {}
  void report_value(const MetricsPlugin::Metric& metric, double value) override {
    json line = entry(metric);
    line["value"] = std::isfinite(value) ? json(value) : json(nullptr);
    write_(line);
  }
  void report_text(const MetricsPlugin::Metric& metric, const std::string& value) override {
    json line = entry(metric);
    line["text"] = value;
    write_(line);
  }

 private:
  json entry(const MetricsPlugin::Metric& metric) const {
    json line = {{"time", now_text()}};
    line.update(context_);
    line["metric"] = metric.name;
    return line;
  }
  json context_;
  std::function<void(const json&)> write_;
};

}  // namespace

// Marks a plug-in call as under way, for the watchdog and the log relay. What it names is
// only made into a text when the call is overdue.
class Sampler::Call {
 public:
  // what: "create_object", "set_metric_parameter", or a sample call's scope
  Call(Sampler* sampler, PluginSlot* plugin, const char* what, int phase = -1, const char* unit = nullptr,
       unsigned number = 0)
      : sampler_(sampler) {
    const double limit = std::max(sampler->period_seconds_, kMinOverdueSeconds);
    std::lock_guard<std::mutex> lock(sampler->call_mutex_);
    sampler->call_plugin_ = plugin;
    sampler->call_ = {what, phase, unit, number};
    sampler->call_thread_ = std::this_thread::get_id();
    sampler->call_limit_seconds_ = limit;
    sampler->call_deadline_ =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    ++sampler->call_serial_;
    sampler->call_started_.notify_one();
  }
  ~Call() {
    std::lock_guard<std::mutex> lock(sampler_->call_mutex_);
    sampler_->call_plugin_ = nullptr;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Sampler* sampler_;
};

std::string Sampler::CallName::text() const {
  if (phase < 0) return what;
  std::string text = std::string(what) + "(";
  if (unit != nullptr) text += std::string(unit) + " " + std::to_string(number) + ", ";
  return text + "phase " + std::to_string(phase) + ")";
}

Sampler::Sampler(std::string plugin_directory, std::string journal_path, LogFn log)
    : plugin_directory_(std::move(plugin_directory)),
      log_(std::move(log)),
      journal_(std::move(journal_path), kDefaultJournalLimit, log_) {
  cpus_ = online_cpus();
  sockets_ = sockets_of(cpus_);
  watchdog_ = std::thread([this] { watch_calls(); });
}

Sampler::~Sampler() {
  // The plug-ins go first: what they log on their way out still finds the call state.
  plugins_.clear();
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    stopping_ = true;
  }
  call_started_.notify_one();
  watchdog_.join();
}

size_t Sampler::plugin_count() const { return plugins_.size(); }

void Sampler::watch_calls() {
  std::unique_lock<std::mutex> lock(call_mutex_);
  while (!stopping_) {
    if (call_plugin_ == nullptr || call_said_ == call_serial_) {
      call_started_.wait(lock);
    } else if (std::chrono::steady_clock::now() < call_deadline_) {
      call_started_.wait_until(lock, call_deadline_);
    } else {
      call_said_ = call_serial_;
      const std::string text = call_plugin_->name + ": has not returned from " + call_.text() + " for more than " +
                               seconds_text(call_limit_seconds_) +
                               " s; the stand-in engine samples nothing until it does";
      lock.unlock();
      log_("W", text);
      lock.lock();
    }
  }
}

void Sampler::write(const json& entry) {
  // Plug-in texts need not be UTF-8: invalid bytes become U+FFFD rather than losing the line.
  journal_.append(entry.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Sampler::say(FailureRun& run, const std::string& who, const char* level, const std::string& text, bool failure) {
  std::string shown = cut_text(text);
  std::string counted;
  {
    std::lock_guard<std::mutex> lock(said_mutex_);
    if (failure) run.failed_in_window = true;
    if (std::find(run.said.begin(), run.said.end(), shown) != run.said.end()) return;
    if (run.said.size() == kMaxSaid) {
      if (run.unsaid++ > 0) return;
      counted = who + ": more than " + std::to_string(kMaxSaid) +
                " different texts in one run of failures; further new ones are only counted until a window without "
                "failures";
    } else {
      run.said.push_back(shown);
    }
  }
  // Logged unlocked, as the journal does: the log function is the caller's and may take its time.
  if (!counted.empty()) return log_("W", counted);
  log_(level, shown);
}

void Sampler::end_window() {
  std::vector<std::string> counts;
  {
    std::lock_guard<std::mutex> lock(said_mutex_);
    auto end = [&](FailureRun& run, const std::string& who) {
      if (!run.failed_in_window) {  // a clean window ends a run of failures
        if (run.unsaid > 0)
          counts.push_back(who + ": a window without failures ends a run in which " + std::to_string(run.unsaid) +
                           (run.unsaid == 1 ? " further text was" : " further texts were") + " not said");
        run.said.clear();
        run.unsaid = 0;
      }
      run.failed_in_window = false;
    };
    for (auto& p : plugins_) end(p->run, p->name);
    end(others_, kOthers);
  }
  for (const auto& text : counts) log_("I", text);
}

void Sampler::take_log() {
  engine_control::set_log_callback([this](const engine_control::LogRecord& record) {
    // A plug-in's error is its own failure, journaled with its sample; the engine goes on, so
    // it is relayed as a warning (an engine error would end the controller's session).
    static const char* const kLevels[] = {"D", "D", "I", "W", "W", "W"};
    if (record.level < 2 || record.level >= 6) return;
    PluginSlot* from = nullptr;
    {
      std::lock_guard<std::mutex> lock(call_mutex_);
      if (call_thread_ == std::this_thread::get_id()) from = call_plugin_;
    }
    // Lines of the plug-in being called count as its failures; those of other threads (a
    // plug-in's own, the engine's) are one source of their own.
    FailureRun& run = from != nullptr ? from->run : others_;
    say(run, from != nullptr ? from->name : kOthers, kLevels[record.level], record.text, record.level >= 3);
  });
}

PluginSlot* Sampler::slot(const std::string& name) {
  for (auto& p : plugins_)
    if (p->name == name) return p.get();
  auto p = std::make_unique<PluginSlot>();
  p->name = name;
  PluginSlot* raw = p.get();
  plugins_.push_back(std::move(p));

  auto fail = [&](const std::string& text) {
    write({{"time", now_text()}, {"window", 0}, {"plugin", name}, {"error", cut_text(text)}});
    say(raw->run, name, "W", name + ": " + text);
  };
  probe_host::LoadedPlugin loaded;
  std::string error;
  if (!probe_host::load_plugin(probe_host::resolve_plugin(name, plugin_directory_), &loaded, &error)) {
    fail(error);
    return raw;
  }
  // The runner's lines tell the failures of the plug-in's calls; its log goes to the engine's.
  raw->runner = std::make_unique<Runner>(
      [raw](const std::string& line) {
        if (line.rfind("exception ", 0) == 0) raw->last_exception = line.substr(10);
      },
      loaded.create, loaded.destroy);
  take_log();
  raw->runner->start();
  {
    Call call(this, raw, "create_object");
    raw->runner->finish();
  }
  if (!raw->runner->has_object())
    fail(raw->last_exception.empty() ? "create_object returned no object" : raw->last_exception);
  return raw;
}

bool Sampler::command(const std::string& raw_line, std::string* error) {
  std::string line = raw_line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string rest = line;
  const std::string verb = probe_host::next_word(rest);
  if (verb.empty() || verb[0] == '#') return true;
  if (verb == "set" || verb == "plugin") {
    const std::string name = probe_host::next_word(rest);
    if (name.empty() || (verb == "set" && rest.find_first_not_of(" \t") == std::string::npos)) {
      *error = verb == "set" ? "usage: set <plug-in> <metric> <field> <value>" : "usage: plugin <plug-in>";
      return false;
    }
    PluginSlot* p = slot(name);
    if (verb == "plugin" || !p->runner || !p->runner->has_object()) return true;
    p->last_exception.clear();
    bool ran;
    {
      Call call(this, p, "set_metric_parameter");
      ran = p->runner->run_line("set " + rest);
    }
    if (!ran) {
      *error = "usage: set <plug-in> <metric> <field> <value>";
      return false;
    }
    if (!p->last_exception.empty()) {
      write({{"time", now_text()}, {"window", 0}, {"plugin", name}, {"error", cut_text(p->last_exception)}});
      say(p->run, name, "W", name + ": " + p->last_exception);
    }
    return true;
  }
  if (verb == "period" || verb == "journal_limit") {
    const std::string word = probe_host::next_word(rest);
    char* end = nullptr;
    const double number = word.empty() ? -1 : std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !std::isfinite(number) || number <= 0 || !probe_host::next_word(rest).empty()) {
      *error = "usage: " + verb + (verb == "period" ? " <seconds>" : " <bytes>");
      return false;
    }
    // Bounded before any conversion: a double beyond a duration's range converts to nonsense.
    if (verb == "period") {
      if (number > probe_host::kMaxSeconds) {
        *error = "period: at most " + seconds_text(probe_host::kMaxSeconds) + " seconds";
        return false;
      }
      period_seconds_ = number;
    } else {
      if (number > static_cast<double>(kMaxJournalLimit)) {
        *error = "journal_limit: at most " + std::to_string(kMaxJournalLimit) + " bytes";
        return false;
      }
      journal_limit_ = static_cast<uint64_t>(number);
      journal_.set_limit(journal_limit_);
    }
    return true;
  }
  if (verb == "param" || verb == "estimator" || verb == "root") {
    // The engine services are the process's: a runner without a plug-in object sets them.
    std::string script_error;
    bool ok = false;
    {
      Runner services(
          [&](const std::string& out) {
            // error "<text>": the usage texts need no unescaping
            if (out.rfind("error \"", 0) == 0) script_error = out.substr(7, out.size() - 8);
          },
          nullptr, nullptr);
      ok = services.run_line(line);
    }
    take_log();  // the runner cleared the log callback when it went
    if (!ok) *error = script_error;
    return ok;
  }
  *error = "unknown command: " + verb;
  return false;
}

bool Sampler::configure(std::istream& in, std::string* error) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string text;
    if (!command(line, &text)) {
      *error = "line " + std::to_string(number) + ": " + text;
      return false;
    }
  }
  return true;
}

void Sampler::window() {
  ++window_;
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1)
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(period_seconds_)));
    for (auto& p : plugins_) {
      if (!p->runner || !p->runner->has_object()) continue;
      auto sample = [&](Runner::Scope scope, unsigned number, const char* key) {
        json context = {{"window", window_}, {"phase", phase}, {"plugin", p->name}};
        if (key != nullptr) context[key] = number;
        JournalSink sink(context, [this](const json& line) { write(line); });
        std::string failure;
        {
          static const char* const kCalls[] = {"sample_system", "sample_cpu", "sample_socket"};
          Call call(this, p.get(), kCalls[static_cast<int>(scope)], phase, key, number);
          failure = p->runner->sample(&sink, scope, number, phase);
        }
        if (failure.empty()) return;
        json line = {{"time", now_text()}, {"window", window_}, {"phase", phase}, {"plugin", p->name}};
        if (key != nullptr) line[key] = number;
        line["error"] = cut_text(failure);
        write(line);
        // A plug-in that fails tends to do so at every window.
        say(p->run, p->name, "W", p->name + ": " + failure, /*failure=*/true);
      };
      sample(Runner::Scope::kSystem, 0, nullptr);
      for (unsigned cpu : cpus_) sample(Runner::Scope::kCpu, cpu, "cpu");
      for (unsigned socket : sockets_) sample(Runner::Scope::kSocket, socket, "socket");
    }
  }
  end_window();
}

void Sampler::run() {
  for (;;) window();
}

}  // namespace runtime_standin
