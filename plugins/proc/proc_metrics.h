#pragma once

// /proc plug-in: every value of eight /proc files is a metric. The labels of each file are
// read once, at construction, through the engine's /proc reader; every sample reads the values
// again and reports them by position. It takes no configuration and samples at every phase.

#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/metrics_plugin.h"

class ProcFSPlugin : public MetricsPlugin {
 public:
  // Reads the labels of every file; exceptions of the reader (a file it cannot read) leave
  // the constructor.
  ProcFSPlugin();
  ~ProcFSPlugin() override;

  void sample_system(MetricsPluginData* data, int phase) override;
  void for_each_metric(const std::function<void(const std::string&)>& fn) override;
  std::string get_name() override { return "proc"; }

  // Builds the metrics of one file: "proc." + short_name + "." + label, one per label.
  void create_procfs_entry(const std::string& path, const std::string& short_name, bool aggregated,
                           const std::string& normalize_by);
  // Reports the file's current values by position, up to the smaller of values and metrics.
  void sample_procfs_entry(const std::string& path, const std::vector<MetricsPlugin::Metric>& metrics,
                           MetricsPluginData* data);

 private:
  ProcFS proc_fs;
  std::unordered_map<std::string, std::vector<MetricsPlugin::Metric>> proc_entries;
};
