#include "shell/shell_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace {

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

ShellMetricRecord::ShellMetricRecord(const std::string& metric_name)
    : Metric(metric_name), timeout(Parameters::get_shell_timeout()) {}

ShellPlugin::ShellPlugin()
    : ConfiguredMetricsPlugin({"shell", kSource, kKindLine,
                               "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", "
                               "\"normalize_by\", \"sample_script\", \"timeout\", \"init_script\"."}) {}

ShellPlugin::~ShellPlugin() = default;

void ShellPlugin::sample_system(MetricsPluginData* data, int phase) {
  if (!runner) {
    start_shell();
  }
  run_sampling_loop(data, phase);
}

bool ShellPlugin::set_own_field(ShellMetric& record, const std::string& field, const std::string& value) {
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

void ShellPlugin::sample_metric(MetricsPluginData* data, ShellMetric& record, int phase) {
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

// First sample: the shell is made from the metrics configured so far, with the largest
// of their time-outs, and runs their init scripts in key order. What is chosen when the
// first shell starts is kept for the shells that replace it; a shell that could not be
// started leaves the choice to the next call.
void ShellPlugin::start_shell() {
  if (!started) {
    plugin_assert(!metrics().empty(), kSource, kNoMetricsLine, "shell.plugin: no metrics found");
    int64_t timeout = metrics().begin()->second.timeout;
    std::vector<std::string> names;
    for (const auto& [name, record] : metrics()) {
      timeout = std::max(timeout, record.timeout);
      names.push_back(name);
    }
    logger->info("shell.plugin: setting timeout to {} sec.", timeout);
    runner = std::make_unique<Shell>(timeout, kOutputLimit, Parameters::get_shell_command());
    shell_timeout = timeout;
    init_metrics = std::move(names);
    started = true;
  } else {
    logger->info("shell.plugin: setting timeout to {} sec.", shell_timeout);
    runner = std::make_unique<Shell>(shell_timeout, kOutputLimit, Parameters::get_shell_command());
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
void ShellPlugin::restart_shell_if_needed() {
  if (runner && runner->running()) {
    return;
  }
  logger->warn("shell.plugin: the shell process has ended; starting a new one");
  runner.reset();
  start_shell();
}

extern "C" KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object() { return new ShellPlugin(); }
