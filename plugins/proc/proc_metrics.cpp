#include "proc/proc_metrics.h"

#include <algorithm>

namespace {

struct ProcFile {
  const char* path;
  const char* short_name;
  bool aggregated;
  const char* normalize_by;
};

// /proc/stat holds levels as well as counters, so the engine takes its values as they are;
// the others are counters, normalised by the window length.
constexpr ProcFile kFiles[] = {
    {"/proc/interrupts", "irq", true, "duration"},
    {"/proc/vmstat", "vmstat", true, "duration"},
    {"/proc/net/sockstat", "sockstat", true, "duration"},
    {"/proc/net/netstat", "netstat", true, "duration"},
    {"/proc/meminfo", "meminfo", true, "duration"},
    {"/proc/diskstats", "diskstats", true, "duration"},
    {"/proc/stat", "procstat", false, ""},
    {"/proc/net/dev", "net.dev", true, "duration"},
};

}  // namespace

ProcFSPlugin::ProcFSPlugin() {
  for (const auto& file : kFiles) create_procfs_entry(file.path, file.short_name, file.aggregated, file.normalize_by);
}

ProcFSPlugin::~ProcFSPlugin() = default;

void ProcFSPlugin::create_procfs_entry(const std::string& path, const std::string& short_name, bool aggregated,
                                       const std::string& normalize_by) {
  for (const auto& label : proc_fs.get_v_labels(path)) {
    MetricsPlugin::Metric metric("proc." + short_name + "." + label);
    metric.aggregated = aggregated;
    metric.normalize_by = normalize_by;
    proc_entries[path].push_back(std::move(metric));
  }
}

void ProcFSPlugin::sample_procfs_entry(const std::string& path, const std::vector<MetricsPlugin::Metric>& metrics,
                                       MetricsPluginData* data) {
  std::vector<double> values = proc_fs.get_v(path);
  // A file that gained values since construction (a new disk or interface) has no metric for
  // them; one that lost values leaves its last metrics without a sample.
  size_t count = std::min(values.size(), metrics.size());
  for (size_t i = 0; i < count; ++i) data->report_value(metrics[i], values[i]);
}

void ProcFSPlugin::sample_system(MetricsPluginData* data, int) {
  for (const auto& [path, metrics] : proc_entries) sample_procfs_entry(path, metrics, data);
}

void ProcFSPlugin::for_each_metric(const std::function<void(const std::string&)>& fn) {
  for (const auto& entry : proc_entries)
    for (const auto& metric : entry.second) fn(metric.name);
}

extern "C" MetricsPlugin* create_object() { return new ProcFSPlugin(); }
