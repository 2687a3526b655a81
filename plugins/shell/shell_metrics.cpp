// probe-shell: metrics whose value is what a user's shell script prints. All scripts of
// one plug-in object run in one persistent shell, created at the first sample.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/configured_metrics.h"
#include "sdk/metrics_plugin.h"
#include "shell.h"

namespace {

constexpr uint64_t output_limit = 4096;

struct ShellMetricRecord : MetricsPlugin::Metric {
  explicit ShellMetricRecord(const std::string& metric_name)
      : Metric(metric_name), timeout(Parameters::get_shell_timeout()) {}

  std::string sample_script;
  int64_t timeout;
  std::string init_script;
};

// The standard text-to-long reading: false when the text does not begin with a number or
// the number does not fit.
bool parse_long(const std::string& text, int64_t& value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) {
    return false;
  }
  value = parsed;
  return true;
}

void trim_right(std::string& text) { text.erase(text.find_last_not_of(" \t\f\v\n\r") + 1); }

}  // namespace

class ShellPlugin : public ConfiguredMetricsPlugin<ShellMetricRecord> {
 public:
  using ShellMetric = ShellMetricRecord;

  ShellPlugin()
      : ConfiguredMetricsPlugin({"shell", "shell_metrics", 73,
                                 "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", "
                                 "\"normalize_by\", \"sample_script\", \"timeout\", \"init_script\"."}) {}

  // The shell goes first, then the metric records (members before the base).
  ~ShellPlugin() override = default;

  void sample_system(MetricsPluginData* data, int phase) override {
    if (!runner) {
      start_shell();
    }
    run_sampling_loop(data, phase);
  }

 protected:
  bool set_own_field(ShellMetric& record, const std::string& field, const std::string& value) override {
    if (field == "sample_script") {
      record.sample_script = value;
    } else if (field == "timeout") {
      if (!parse_long(value, record.timeout)) {
        logger->error("metric \"shell.{}.timeout\": invalid value", record.name);
      }
    } else if (field == "init_script") {
      record.init_script = value;
    } else {
      return false;
    }
    return true;
  }

  void sample_metric(MetricsPluginData* data, ShellMetric& record, int phase) override {
    restart_shell_if_needed();
    const std::string script = append_left(record.sample_script, fmt::format("export SAMPLE_PHASE={}\n", phase));
    std::string out;
    try {
      runner->exec(script, out);
    } catch (const ScriptErrorException& e) {
      logger->warn("metric {}: failed to acquire (phase {}): {}", record.name, phase, e.what());
    }
    trim_right(out);
    out = strip_color_codes(out);
    data->report_text(record, out);
    logger->trace("[shell] metric '{}': {}", record.name, out);
  }

 private:
  // First sample: the shell is made from the metrics configured so far, with the largest
  // of their time-outs, and runs their init scripts in key order. What is chosen when the
  // first shell starts is kept for the shells that replace it; a shell that could not be
  // started leaves the choice to the next call.
  void start_shell() {
    if (!started) {
      plugin_assert(!metrics().empty(), "shell_metrics", 109, "shell.plugin: no metrics found");
      int64_t timeout = metrics().begin()->second.timeout;
      std::vector<std::string> names;
      for (const auto& [name, record] : metrics()) {
        timeout = std::max(timeout, record.timeout);
        names.push_back(name);
      }
      logger->info("shell.plugin: setting timeout to {} sec.", timeout);
      runner = std::make_unique<Shell>(timeout, output_limit, Parameters::get_shell_command());
      shell_timeout = timeout;
      init_metrics = std::move(names);
      started = true;
    } else {
      logger->info("shell.plugin: setting timeout to {} sec.", shell_timeout);
      runner = std::make_unique<Shell>(shell_timeout, output_limit, Parameters::get_shell_command());
    }
    for (const auto& name : init_metrics) {
      const std::string& init_script = metrics().at(name).init_script;
      if (!init_script.empty()) {
        std::string discarded;
        runner->exec(init_script, discarded);
      }
    }
  }

  // A shell that has ended, or whose streams fell out of step after a time-out or an
  // over-long output, is replaced before the next script, so that no sample reports an
  // earlier script's output.
  void restart_shell_if_needed() {
    if (runner && runner->running()) {
      return;
    }
    logger->warn("shell.plugin: the shell process has ended; starting a new one");
    runner.reset();
    start_shell();
  }

  std::unique_ptr<Shell> runner;
  bool started = false;
  int64_t shell_timeout = 0;
  std::vector<std::string> init_metrics;  // metrics whose init scripts each new shell runs
};

extern "C" KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object() { return new ShellPlugin(); }
