/*
 * Builds the perf plug-in. It derives metric names from kernel event names and parses the
 * online-CPU list from sysfs. At construction it probes the hardware events once, then opens one
 * group per online CPU. Records are built in the same order that events are added to each group,
 * which lets sample_cpu report record j with counter j. For each CPU, sample_cpu enables the group
 * at phase 0, and at phase 1 it disables, loads and reports.
 */
#include "perf/perf_metrics.h"

#include <sys/sysinfo.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <charconv>
#include <limits>

namespace perf_metrics {

std::string metric_name(std::string_view event_name) {
  // substr(11) drops the "PERF_COUNT_" prefix: "PERF_COUNT_HW_CPU_CYCLES" gives
  // "perf.hw_cpu_cycles". A name shorter than 11 characters makes substr throw std::out_of_range.
  return "perf." + boost::algorithm::to_lower_copy(std::string(event_name.substr(11)));
}

// Example: "0-3,5\n" with cpus 8 sets flags 0 to 3 and 5. Ranges beyond cpus are clipped. A
// reversed range such as "3-1", empty or blank-only text, and anything other than a comma between
// items all give nullopt.
std::optional<std::vector<bool>> parse_cpu_list(std::string_view text, unsigned cpus) {
  std::vector<bool> online(cpus, false);
  const char* at = text.data();
  const char* end = at + text.size();
  auto skip_blanks = [&] {
    while (at != end && (*at == ' ' || *at == '\t' || *at == '\n')) ++at;
  };
  auto number = [&](unsigned& value) {
    // from_chars into unsigned accepts no sign, and a number beyond the unsigned range fails with
    // result_out_of_range.
    auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc() || next == at) return false;
    at = next;
    return true;
  };
  skip_blanks();
  if (at == end) return std::nullopt;
  for (;;) {
    unsigned first = 0, last = 0;
    if (!number(first)) return std::nullopt;
    last = first;
    if (at != end && *at == '-') {
      ++at;
      if (!number(last) || last < first) return std::nullopt;
    }
    // c < cpus is tested before c <= last, so a very large last never walks past the vector.
    for (unsigned c = first; c < cpus && c <= last; ++c) online[c] = true;
    skip_blanks();
    if (at == end) break;
    if (*at != ',') return std::nullopt;
    ++at;
  }
  return online;
}

std::vector<bool> online_cpus(unsigned cpus) {
  std::optional<std::vector<bool>> online;
  try {
    online = parse_cpu_list(g_pfs.read(kOnlineCpusPath), cpus);
  } catch (const FileIOException& e) {
    // Both fallbacks log only at debug level, so a missing or malformed list does not stop the
    // plug-in.
    logger->debug("perf: {}; counting on every configured CPU", e);
    return std::vector<bool>(cpus, true);
  }
  if (!online) {
    logger->debug("perf: {} is not a CPU list; counting on every configured CPU", kOnlineCpusPath);
    return std::vector<bool>(cpus, true);
  }
  return *online;
}

}  // namespace perf_metrics

PerfPlugin::PerfPlugin() {
  using namespace perf_metrics;

  std::vector<uint64_t> candidates;
  for (const Event& event : kHardwareEvents) candidates.push_back(event.config);
  // Probing happens once, on the calling thread, and its result applies to every CPU. The limit is
  // the per-CPU event budget derived from the descriptor limit.
  const std::vector<uint64_t> kept = PerfCounterGroup::available_hw_counters(candidates, max_counters());

  const int configured = ::get_nprocs_conf();
  // A non-positive count from get_nprocs_conf leaves zero CPUs: no groups, no records, and
  // for_each_metric reports nothing.
  const unsigned cpus = configured > 0 ? static_cast<unsigned>(configured) : 0;
  // An offline CPU refuses every event; it gets no group instead of failing the plug-in.
  const std::vector<bool> online = online_cpus(cpus);
  std::string offline;
  for (unsigned c = 0; c < cpus; ++c) {
    if (!online[c]) {
      offline += (offline.empty() ? "" : ",") + std::to_string(c);
      // A null entry keeps groups indexed by CPU number, so groups[c] always belongs to CPU c.
      groups.emplace_back();
      continue;
    }
    auto group = std::make_unique<PerfCounterGroup>(-1, static_cast<int>(c));
    // Hardware events are added first in kept order, then the software events, so index j in the
    // group matches record j built below. An event refused here throws out of the constructor.
    for (uint64_t config : kept) group->add_hw_counter(config);
    for (const Event& event : kSoftwareEvents) group->add_sw_counter(event.config);
    groups.push_back(std::move(group));
  }
  if (!offline.empty()) logger->info("perf: offline CPUs not counted: {}", offline);

  std::vector<MetricsPlugin::Metric> records;
  for (uint64_t config : kept) {
    // Looping over kept and looking up each name keeps the probe order rather than the table
    // order.
    for (const Event& event : kHardwareEvents)
      if (event.config == config) records.emplace_back(metric_name(event.name));
  }
  for (const Event& event : kSoftwareEvents) records.emplace_back(metric_name(event.name));
  for (auto& record : records) record.normalize_by = "duration";
  // Every CPU gets its own copy of the same record list.
  metrics.assign(cpus, records);
}

PerfPlugin::~PerfPlugin() = default;

void PerfPlugin::sample_cpu(MetricsPluginData* data, unsigned int cpu, int phase) {
  // The text is only built when the check fails: this runs at the end of every window.
  if (cpu >= metrics.size())
    plugin_assert_failed(
        perf_metrics::kSource, perf_metrics::kUnallocatedCpuLine,
        concat_text("perf: attempt to sample unallocated CPU slot: ", cpu, " (available: ", metrics.size(), ")"));
  // Counts cover the time between this CPU's phase 0 and phase 1, since the group is disabled in
  // between. Each phase 1 reading is differenced against the previous one.
  PerfCounterGroup* group = groups[cpu].get();
  if (phase == 0) {
    if (group != nullptr) group->enable();
  } else if (phase == 1) {
    if (group != nullptr) {
      group->disable();
      group->load();
    }
    // A CPU without a group still reports every record, as NaN, so each CPU yields the same set of
    // names.
    const auto& records = metrics[cpu];
    for (uint64_t j = 0; j < records.size(); ++j)
      data->report_value(records[j],
                         group != nullptr ? group->counter_by_index(j) : std::numeric_limits<double>::quiet_NaN());
  }
}

void PerfPlugin::for_each_metric(const std::function<void(const std::string&)>& fn) {
  // The lists are equal for all CPUs, so the first one names every metric once.
  if (metrics.empty()) return;
  for (const auto& record : metrics.front()) fn(record.name);
}

extern "C" KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object() { return new PerfPlugin(); }
