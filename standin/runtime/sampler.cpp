#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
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
  // The last exception the runner wrote, and the failure last logged (each is logged once).
  std::string last_exception;
  std::string reported;
  std::unique_ptr<Runner> runner;
};

namespace {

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

Sampler::Sampler(std::string plugin_directory, std::string journal_path, LogFn log)
    : plugin_directory_(std::move(plugin_directory)), journal_path_(std::move(journal_path)), log_(std::move(log)) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(journal_path_, ec);
  journal_size_ = ec ? 0 : size;
  cpus_ = online_cpus();
  sockets_ = sockets_of(cpus_);
}

Sampler::~Sampler() = default;

size_t Sampler::plugin_count() const { return plugins_.size(); }

void Sampler::write(const json& entry) {
  // Plug-in texts need not be UTF-8: invalid bytes become U+FFFD rather than losing the line.
  const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace);
  if (journal_size_ > 0 && journal_size_ + line.size() + 1 > journal_limit_) {
    std::error_code ec;
    std::filesystem::rename(journal_path_, journal_path_ + ".1", ec);
    journal_size_ = 0;
  }
  std::ofstream out(journal_path_, std::ios::app);
  out << line << '\n';
  journal_size_ += line.size() + 1;
}

void Sampler::take_log() {
  engine_control::set_log_callback([this](const engine_control::LogRecord& record) {
    // A plug-in's error is its own failure, journaled with its sample; the engine goes on, so
    // it is relayed as a warning (an engine error would end the controller's session).
    static const char* const kLevels[] = {"D", "D", "I", "W", "W", "W"};
    if (record.level >= 2 && record.level < 6) log_(kLevels[record.level], record.text);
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
    raw->reported = text;
    write({{"time", now_text()}, {"window", 0}, {"plugin", name}, {"error", text}});
    log_("W", name + ": " + text);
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
  raw->runner->finish();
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
    if (!p->runner->run_line("set " + rest)) {
      *error = "usage: set <plug-in> <metric> <field> <value>";
      return false;
    }
    if (!p->last_exception.empty()) {
      write({{"time", now_text()}, {"window", 0}, {"plugin", name}, {"error", p->last_exception}});
      log_("W", name + ": " + p->last_exception);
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
    if (verb == "period")
      period_seconds_ = number;
    else
      journal_limit_ = static_cast<uint64_t>(number);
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
    if (phase == 1) std::this_thread::sleep_for(std::chrono::duration<double>(period_seconds_));
    for (auto& p : plugins_) {
      if (!p->runner || !p->runner->has_object()) continue;
      auto sample = [&](Runner::Scope scope, unsigned number, const char* key) {
        json context = {{"window", window_}, {"phase", phase}, {"plugin", p->name}};
        if (key != nullptr) context[key] = number;
        JournalSink sink(context, [this](const json& line) { write(line); });
        const std::string failure = p->runner->sample(&sink, scope, number, phase);
        if (failure.empty()) return;
        json line = {{"time", now_text()}, {"window", window_}, {"phase", phase}, {"plugin", p->name}};
        if (key != nullptr) line[key] = number;
        line["error"] = failure;
        write(line);
        // Said once: a plug-in that fails does so at every window.
        if (failure != p->reported) log_("W", p->name + ": " + failure);
        p->reported = failure;
      };
      sample(Runner::Scope::kSystem, 0, nullptr);
      for (unsigned cpu : cpus_) sample(Runner::Scope::kCpu, cpu, "cpu");
      for (unsigned socket : sockets_) sample(Runner::Scope::kSocket, socket, "socket");
    }
  }
}

void Sampler::run() {
  for (;;) window();
}

}  // namespace runtime_standin
