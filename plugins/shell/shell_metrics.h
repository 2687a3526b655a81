#pragma once

// probe-shell: metrics whose value is what a user's shell script prints. All scripts of
// one plug-in object run in one persistent shell, created at the first sample.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/configured_metrics.h"
#include "shell/shell.h"

struct ShellMetricRecord : MetricsPlugin::Metric {
  explicit ShellMetricRecord(const std::string& metric_name);

  std::string sample_script;
  int64_t timeout;  // the engine's shell time-out unless set
  std::string init_script;
};

class ShellPlugin : public ConfiguredMetricsPlugin<ShellMetricRecord> {
 public:
  using ShellMetric = ShellMetricRecord;

  // Assertion sites: the source name and lines of the texts plugin_assert makes.
  static constexpr const char* kSource = "shell_metrics";
  static constexpr int kKindLine = 73;
  static constexpr int kNoMetricsLine = 109;
  // The most characters kept of each output stream of a script.
  static constexpr uint64_t kOutputLimit = 4096;

  ShellPlugin();
  // The shell goes first, then the metric records (members before the base).
  ~ShellPlugin() override;

  void sample_system(MetricsPluginData* data, int phase) override;

 protected:
  bool set_own_field(ShellMetric& record, const std::string& field, const std::string& value) override;
  void sample_metric(MetricsPluginData* data, ShellMetric& record, int phase) override;

 private:
  void start_shell();
  void restart_shell_if_needed();

  std::unique_ptr<Shell> runner;
  bool started = false;
  int64_t shell_timeout = 0;
  std::vector<std::string> init_metrics;  // metrics whose init scripts each new shell runs
};
