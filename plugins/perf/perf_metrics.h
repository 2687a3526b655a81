#pragma once

// probe-perf: Linux perf counters per CPU. At construction it keeps the hardware events that
// the processor counts together without multiplexing, then opens one group per CPU with those
// and five software events. sample_cpu starts the CPU's group at phase 0 and, at phase 1,
// stops and reads it and reports each event's count over the window. No configuration.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perf/perf_counter.h"
#include "sdk/metrics_plugin.h"

namespace perf_metrics {

// Source name and lines of the assertions.
inline constexpr const char* kSource = "perf_metrics";
inline constexpr int kUnallocatedCpuLine = 108;

struct Event {
  const char* name;  // the kernel's name, e.g. "PERF_COUNT_HW_INSTRUCTIONS"
  uint64_t config;
};

// Hardware candidates in probing order, and the software events added after them.
inline constexpr Event kHardwareEvents[] = {
    {"PERF_COUNT_HW_INSTRUCTIONS", PERF_COUNT_HW_INSTRUCTIONS},
    {"PERF_COUNT_HW_CACHE_REFERENCES", PERF_COUNT_HW_CACHE_REFERENCES},
    {"PERF_COUNT_HW_BRANCH_INSTRUCTIONS", PERF_COUNT_HW_BRANCH_INSTRUCTIONS},
    {"PERF_COUNT_HW_CACHE_MISSES", PERF_COUNT_HW_CACHE_MISSES},
    {"PERF_COUNT_HW_BRANCH_MISSES", PERF_COUNT_HW_BRANCH_MISSES},
    {"PERF_COUNT_HW_CPU_CYCLES", PERF_COUNT_HW_CPU_CYCLES},
    {"PERF_COUNT_HW_BUS_CYCLES", PERF_COUNT_HW_BUS_CYCLES},
    {"PERF_COUNT_HW_STALLED_CYCLES_FRONTEND", PERF_COUNT_HW_STALLED_CYCLES_FRONTEND},
    {"PERF_COUNT_HW_STALLED_CYCLES_BACKEND", PERF_COUNT_HW_STALLED_CYCLES_BACKEND},
    {"PERF_COUNT_HW_REF_CPU_CYCLES", PERF_COUNT_HW_REF_CPU_CYCLES},
};
inline constexpr Event kSoftwareEvents[] = {
    {"PERF_COUNT_SW_PAGE_FAULTS", PERF_COUNT_SW_PAGE_FAULTS},
    {"PERF_COUNT_SW_ALIGNMENT_FAULTS", PERF_COUNT_SW_ALIGNMENT_FAULTS},
    {"PERF_COUNT_SW_EMULATION_FAULTS", PERF_COUNT_SW_EMULATION_FAULTS},
    {"PERF_COUNT_SW_CONTEXT_SWITCHES", PERF_COUNT_SW_CONTEXT_SWITCHES},
    {"PERF_COUNT_SW_CPU_MIGRATIONS", PERF_COUNT_SW_CPU_MIGRATIONS},
};

// "perf." + the event's name without "PERF_COUNT_", in lower case.
std::string metric_name(std::string_view event_name);

// Where the kernel lists the online CPUs; read through the engine's file accessor, whose
// root tests can move.
inline constexpr const char* kOnlineCpusPath = "/sys/devices/system/cpu/online";

// The kernel's CPU list ("0-3,5,7-8", blanks and a final newline allowed) as one flag per
// CPU 0 to cpus - 1; CPUs beyond that are ignored. Empty when the text is not such a list.
std::optional<std::vector<bool>> parse_cpu_list(std::string_view text, unsigned cpus);

// Which of CPUs 0 to cpus - 1 are online; all of them when the list cannot be read or parsed.
std::vector<bool> online_cpus(unsigned cpus);

}  // namespace perf_metrics

class PerfPlugin : public MetricsPlugin {
 public:
  // Probes the hardware and opens the groups; PerfCounterGroupPermissionException or
  // PerfCounterGroupException when the kernel refuses an event (hardware candidates that fail
  // otherwise are only left out).
  PerfPlugin();
  ~PerfPlugin() override;

  // Phase 0 starts the CPU's group; phase 1 stops and reads it and reports every event's
  // count over the window (NaN for a CPU that was offline at construction); other phases do
  // nothing. A CPU at or beyond the configured count fails the assertion perf_metrics:108.
  void sample_cpu(MetricsPluginData* data, unsigned int cpu, int phase) override;
  void for_each_metric(const std::function<void(const std::string&)>& fn) override;
  std::string get_name() override { return "perf"; }

  // Entry i counts every process on CPU i; null for a CPU that was offline at construction.
  std::vector<std::unique_ptr<PerfCounterGroup>> groups;
  // One list per configured CPU, all equal: record j names event j of the CPU's group.
  std::vector<std::vector<MetricsPlugin::Metric>> metrics;
};
