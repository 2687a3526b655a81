// probe-perf in-process with real perf events of this machine (software events; hardware
// events where the processor has them), the online-CPU list through the engine's file root,
// and the plug-in loaded by probe-host, also as an unprivileged user.
#include "perf/perf_metrics.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "perf_workload.h"
#include "support/engine_fixture.h"
#include "support/lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::RecordingSink;
using testsupport::Sample;
using testsupport::SplitLines;

using PerfPluginTest = perf_test::PerfEventTest;
// Tests that need no event to open.
using PerfPluginErrorTest = testsupport::EngineFixture;

const std::vector<std::string> kSoftwareMetrics = {"perf.sw_page_faults", "perf.sw_alignment_faults",
                                                   "perf.sw_emulation_faults", "perf.sw_context_switches",
                                                   "perf.sw_cpu_migrations"};

unsigned configured_cpus() { return static_cast<unsigned>(get_nprocs_conf()); }

// Whether this machine counts a hardware event at all (no PMU: ENOENT).
bool has_hardware_counters() {
  PerfCounterGroup group(0, -1);
  try {
    group.add_hw_counter(PERF_COUNT_HW_INSTRUCTIONS);
  } catch (const RuntimeException&) {
    return false;
  }
  return true;
}

std::vector<std::string> listed(PerfPlugin& plugin) {
  std::vector<std::string> names;
  plugin.for_each_metric([&](const std::string& name) { names.push_back(name); });
  return names;
}

// The value of each metric in one CPU's samples, in order.
std::map<std::string, double> values_of(const RecordingSink& sink) {
  std::map<std::string, double> values;
  for (const Sample& s : sink.samples) values[s.metric] = s.value;
  return values;
}

TEST(PerfMetricNames, FromEventNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"PERF_COUNT_HW_INSTRUCTIONS", "perf.hw_instructions"},
      {"PERF_COUNT_HW_CACHE_REFERENCES", "perf.hw_cache_references"},
      {"PERF_COUNT_HW_BRANCH_INSTRUCTIONS", "perf.hw_branch_instructions"},
      {"PERF_COUNT_HW_CACHE_MISSES", "perf.hw_cache_misses"},
      {"PERF_COUNT_HW_BRANCH_MISSES", "perf.hw_branch_misses"},
      {"PERF_COUNT_HW_CPU_CYCLES", "perf.hw_cpu_cycles"},
      {"PERF_COUNT_HW_BUS_CYCLES", "perf.hw_bus_cycles"},
      {"PERF_COUNT_HW_STALLED_CYCLES_FRONTEND", "perf.hw_stalled_cycles_frontend"},
      {"PERF_COUNT_HW_STALLED_CYCLES_BACKEND", "perf.hw_stalled_cycles_backend"},
      {"PERF_COUNT_HW_REF_CPU_CYCLES", "perf.hw_ref_cpu_cycles"},
      {"PERF_COUNT_SW_PAGE_FAULTS", "perf.sw_page_faults"},
      {"PERF_COUNT_SW_ALIGNMENT_FAULTS", "perf.sw_alignment_faults"},
      {"PERF_COUNT_SW_EMULATION_FAULTS", "perf.sw_emulation_faults"},
      {"PERF_COUNT_SW_CONTEXT_SWITCHES", "perf.sw_context_switches"},
      {"PERF_COUNT_SW_CPU_MIGRATIONS", "perf.sw_cpu_migrations"},
  };
  for (const auto& [event, metric] : cases) EXPECT_EQ(perf_metrics::metric_name(event), metric);

  // The event tables carry the kernel's config values in the probing order.
  std::vector<uint64_t> hardware, software;
  for (const auto& e : perf_metrics::kHardwareEvents) hardware.push_back(e.config);
  for (const auto& e : perf_metrics::kSoftwareEvents) software.push_back(e.config);
  EXPECT_EQ(hardware, (std::vector<uint64_t>{1, 2, 4, 3, 5, 0, 6, 7, 8, 9}));
  EXPECT_EQ(software, (std::vector<uint64_t>{2, 7, 8, 3, 4}));
}

TEST_F(PerfPluginTest, OneGroupAndOneEqualListPerCpu) {
  const bool hardware = has_hardware_counters();
  engine_control::clear_captured_logs();
  PerfPlugin plugin;
  const unsigned cpus = configured_cpus();
  const std::vector<bool> online = perf_test::real_online_cpus(cpus);
  EXPECT_EQ(plugin.get_name(), "perf");
  ASSERT_EQ(plugin.groups.size(), cpus);
  ASSERT_EQ(plugin.metrics.size(), cpus);
  for (unsigned c = 0; c < cpus; ++c) {
    ASSERT_EQ(plugin.metrics[c].size(), plugin.metrics[0].size());
    for (size_t j = 0; j < plugin.metrics[c].size(); ++j)
      EXPECT_EQ(plugin.metrics[c][j].name, plugin.metrics[0][j].name);
    if (!online[c]) {
      EXPECT_EQ(plugin.groups[c], nullptr) << "offline CPU " << c;
      continue;
    }
    ASSERT_NE(plugin.groups[c], nullptr) << "CPU " << c;
    EXPECT_EQ(plugin.groups[c]->cpu, static_cast<int>(c));
    EXPECT_EQ(plugin.groups[c]->pid, -1);
    EXPECT_EQ(plugin.groups[c]->size(), plugin.metrics[c].size());
  }
  for (const auto& record : plugin.metrics[0]) {
    EXPECT_FALSE(record.aggregated) << record.name;
    EXPECT_EQ(record.normalize_by, "duration") << record.name;
  }

  const std::vector<std::string> names = listed(plugin);
  ASSERT_GE(names.size(), kSoftwareMetrics.size());
  // The software events come last, after whatever hardware events the probe kept.
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()), kSoftwareMetrics);
  if (!hardware) {
    EXPECT_EQ(names, kSoftwareMetrics);
    // Every candidate the descriptor limit allows was tried and refused, in probing order.
    std::vector<std::string> refused;
    for (const auto& text : error_logs())
      if (text.rfind("perf: could not open perf. event [HW] ", 0) == 0) refused.push_back(text.substr(38, 1));
    std::vector<std::string> order = {"1", "2", "4", "3", "5", "0", "6", "7", "8", "9"};
    order.resize(std::min<size_t>(order.size(), max_counters()));
    EXPECT_EQ(refused, order);
  }
}

TEST_F(PerfPluginTest, WindowCountsTheWorkOnItsCpu) {
  perf_test::PinnedToCpu pinned;
  PerfPlugin plugin;
  const unsigned cpu = static_cast<unsigned>(pinned.cpu());
  constexpr size_t kPages = 2000;
  constexpr int kRounds = 200;

  RecordingSink sink;
  plugin.sample_cpu(&sink, cpu, 0);
  EXPECT_TRUE(sink.samples.empty());
  perf_test::touch_fresh_pages(kPages);
  ASSERT_TRUE(perf_test::pipe_ping_pong(kRounds));
  plugin.sample_cpu(&sink, cpu, 1);

  ASSERT_EQ(sink.samples.size(), plugin.metrics[cpu].size());
  for (size_t j = 0; j < sink.samples.size(); ++j) {
    EXPECT_EQ(sink.samples[j].metric, plugin.metrics[cpu][j].name);
    EXPECT_EQ(sink.samples[j].normalize_by, "duration");
    EXPECT_FALSE(sink.samples[j].is_text);
  }
  // Where other users of the hardware counters (parallel tests, a profiler) made the kernel
  // multiplex this group, its counts are extrapolations and known work gives no bound.
  if (plugin.groups[cpu]->overcommit_factor() != 1.0)
    GTEST_SKIP() << "the window's group was multiplexed (factor " << plugin.groups[cpu]->overcommit_factor() << ")";
  // Every process on the CPU counts, so other work only adds; both tasks of the ping-pong
  // block once per trip on this CPU.
  auto values = values_of(sink);
  EXPECT_GE(values["perf.sw_page_faults"], kPages);
  EXPECT_GE(values["perf.sw_context_switches"], 2 * kRounds);
}

TEST_F(PerfPluginTest, PhasesWithoutAWindow) {
  PerfPlugin plugin;
  const size_t events = plugin.metrics[0].size();
  struct Step {
    const char* name;
    int phase;
    size_t samples;  // all of them 0
  };
  // Nothing has run yet: the first read is 0 (the group was created disabled); a second read
  // without a phase 0 between is 0 too; phase values other than 0 and 1 do nothing.
  const Step steps[] = {
      {"read before any window", 1, events}, {"read again", 1, events}, {"phase 2", 2, 0}, {"phase -1", -1, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    RecordingSink sink;
    plugin.sample_cpu(&sink, 0, step.phase);
    ASSERT_EQ(sink.samples.size(), step.samples);
    for (const auto& s : sink.samples) EXPECT_EQ(s.value, 0.0) << s.metric;
  }
}

TEST_F(PerfPluginTest, CpuWithoutASlotFailsTheAssertion) {
  PerfPlugin plugin;
  const unsigned cpus = configured_cpus();
  const std::string text =
      "[perf_metrics:108] assertion failed: perf: attempt to sample unallocated CPU slot: " + std::to_string(cpus) +
      " (available: " + std::to_string(cpus) + ")";
  RecordingSink sink;
  for (int phase : {0, 1}) {
    try {
      plugin.sample_cpu(&sink, cpus, phase);
      ADD_FAILURE() << "no assertion at phase " << phase;
    } catch (const PanicException& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_EQ(count_logged(4, text), 2);
  EXPECT_TRUE(sink.samples.empty());
}

TEST_F(PerfPluginTest, RefusesConfiguration) {
  PerfPlugin plugin;
  for (const char* field : {"kind", "aggregated", "normalize_by"}) {
    EXPECT_THROW(plugin.set_metric_parameter("perf.sw_page_faults", field, "perf"), RuntimeErrorException);
  }
  EXPECT_EQ(count_logged(4, "perf.sw_page_faults metric does not expect parameters"), 3);
  EXPECT_EQ(listed(plugin).size(), plugin.metrics[0].size());
}

TEST(PerfOnlineCpus, ParsesTheKernelList) {
  struct Case {
    const char* text;
    unsigned cpus;
    std::optional<std::vector<bool>> online;
  };
  using V = std::vector<bool>;
  const Case cases[] = {
      {"0-3\n", 4, V{true, true, true, true}},
      {"0,2-3", 4, V{true, false, true, true}},
      {"1", 4, V{false, true, false, false}},
      {"0-1,3\n", 4, V{true, true, false, true}},
      {"0-63", 2, V{true, true}},  // CPUs beyond the configured count are ignored
      {"5", 2, V{false, false}},
      {"", 4, std::nullopt},
      {"\n", 4, std::nullopt},
      {"x", 4, std::nullopt},
      {"3-1", 4, std::nullopt},
      {"0-", 4, std::nullopt},
      {"0,,2", 4, std::nullopt},
      {"0-3,", 4, std::nullopt},
      {"-1", 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(perf_metrics::parse_cpu_list(c.text, c.cpus), c.online) << '"' << c.text << '"';
}

// A CPU the kernel lists as offline gets no group, and its window reports NaN, instead of
// making construction fail (the kernel refuses events on an offline CPU).
TEST_F(PerfPluginTest, OfflineCpuIsSkipped) {
  const unsigned cpus = configured_cpus();
  // The list says one more CPU is offline than really is: the last online one but CPU 0.
  std::vector<bool> online = perf_test::real_online_cpus(cpus);
  unsigned taken = cpus;
  for (unsigned c = 1; c < cpus; ++c)
    if (online[c]) taken = c;
  if (!online[0] || taken == cpus) GTEST_SKIP() << "needs CPU 0 and another CPU online";
  online[taken] = false;
  std::string list, offline;
  for (unsigned c = 0; c < cpus; ++c) {
    std::string& to = online[c] ? list : offline;
    to += (to.empty() ? "" : ",") + std::to_string(c);
  }
  testsupport::TempDir root;
  root.write(perf_metrics::kOnlineCpusPath, list + "\n");
  engine_control::set_fs_root(root.path());

  PerfPlugin plugin;
  ASSERT_EQ(plugin.groups.size(), cpus);
  ASSERT_EQ(plugin.metrics.size(), cpus);
  EXPECT_EQ(plugin.groups[taken], nullptr);
  EXPECT_NE(plugin.groups[0], nullptr);
  EXPECT_EQ(count_logged(2, "perf: offline CPUs not counted: " + offline), 1);

  RecordingSink sink;
  plugin.sample_cpu(&sink, taken, 0);
  EXPECT_TRUE(sink.samples.empty());
  plugin.sample_cpu(&sink, taken, 1);
  ASSERT_EQ(sink.samples.size(), plugin.metrics[taken].size());
  for (const auto& s : sink.samples) EXPECT_TRUE(std::isnan(s.value)) << s.metric;

  RecordingSink counted;
  plugin.sample_cpu(&counted, 0, 0);
  plugin.sample_cpu(&counted, 0, 1);
  ASSERT_EQ(counted.samples.size(), plugin.metrics[0].size());
  // A counted CPU's window has values; only a group that never got the hardware counters in
  // it (others held them the whole window) has none.
  const bool never_ran = std::isnan(plugin.groups[0]->overcommit_factor());
  for (const auto& s : counted.samples) EXPECT_EQ(std::isnan(s.value), never_ran) << s.metric;
}

TEST_F(PerfPluginTest, UnreadableOnlineListCountsEveryCpu) {
  testsupport::TempDir root;  // holds no sys/devices/system/cpu/online
  engine_control::set_fs_root(root.path());
  EXPECT_EQ(perf_metrics::online_cpus(3), (std::vector<bool>{true, true, true}));
  root.write(perf_metrics::kOnlineCpusPath, "garbage");
  EXPECT_EQ(perf_metrics::online_cpus(3), (std::vector<bool>{true, true, true}));
  const std::vector<bool> online = perf_test::real_online_cpus(configured_cpus());
  if (std::find(online.begin(), online.end(), false) != online.end())
    GTEST_SKIP() << "some configured CPUs of this machine are offline, and the kernel refuses events there";
  PerfPlugin plugin;
  for (const auto& group : plugin.groups) EXPECT_NE(group, nullptr);
}

TEST_F(PerfPluginErrorTest, UnprivilegedUserGetsThePermissionError) {
  if (std::string why = perf_test::plugin_refusal_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::string text = perf_test::run_unprivileged([] {
    try {
      destroy_object(create_object());
    } catch (const PerfCounterGroupPermissionException& e) {
      return std::string(e.what());
    } catch (const std::exception& e) {
      return std::string("other exception: ") + e.what();
    }
    return std::string("created");
  });
  // The probe meets the refusal first, at its first candidate.
  EXPECT_EQ(text,
            "perf: could not open perf. event [HW] 1: Permission denied. Acquire permissions or relax "
            "'kernel.perf_event_paranoid' settings, run: sudo sysctl -w kernel.perf_event_paranoid=-1");
}

// probe-perf as the engine loads it, driven by probe-host.
class PerfProbeHost : public ::testing::Test {
 protected:
  static std::vector<std::string> host_argv(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {PROBE_HOST, PLUGIN_FILE};
    for (const auto& c : commands) argv.insert(argv.end(), {"-e", c});
    return argv;
  }
};

TEST_F(PerfProbeHost, WindowPerCpu) {
  if (std::string why = perf_test::perf_refused(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> commands = {"name", "list"};
  const unsigned cpus = configured_cpus();
  for (unsigned c = 0; c < cpus; ++c) commands.push_back("sample cpu " + std::to_string(c) + " 0");
  commands.push_back("sleep 0.05");
  for (unsigned c = 0; c < cpus; ++c) commands.push_back("sample cpu " + std::to_string(c) + " 1");
  testsupport::ProgramResult r = testsupport::RunProgram(host_argv(commands));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = SplitLines(r.out);
  EXPECT_THAT(lines, Contains("name \"perf\""));
  for (const auto& metric : kSoftwareMetrics) {
    EXPECT_THAT(lines, Contains("metric \"" + metric + "\""));
    int reports = 0;
    for (const auto& line : lines)
      if (line.rfind("report_value metric=\"" + metric + "\" aggregated=false normalize_by=\"duration\" value=", 0) ==
          0)
        ++reports;
    EXPECT_EQ(reports, static_cast<int>(cpus)) << metric;
  }
  EXPECT_THAT(r.out, Not(HasSubstr("exception")));
}

// The plug-in's sample, which the golden runner's sandbox cannot run (no perf events there).
TEST_F(PerfProbeHost, SampleCountsAWindow) {
  if (std::string why = perf_test::perf_refused(); !why.empty()) GTEST_SKIP() << why;
  auto r = testsupport::RunProgram(
      {PROBE_HOST, PLUGIN_FILE, std::string(KNARVEL_SOURCE_DIR) + "/plugins/perf/sample.probe"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = SplitLines(r.out);
  EXPECT_THAT(lines, Contains("created"));
  EXPECT_THAT(lines, Contains("command \"window cpu 0 1\""));
  for (const auto& metric : kSoftwareMetrics)
    EXPECT_THAT(lines, Contains(HasSubstr("report_value metric=\"" + metric + "\"")));
  // The only failures are hardware events this machine lacks, while the plug-in is made, and
  // the refusal of the one "set" the sample shows.
  const std::string refusal = "\"perf.sw_page_faults metric does not expect parameters\"";
  EXPECT_THAT(lines, Contains("exception RuntimeErrorException " + refusal));
  for (const auto& line : lines) {
    if (line.find(refusal) != std::string::npos) continue;
    if (line.rfind("log error ", 0) == 0) {
      EXPECT_THAT(line, HasSubstr("could not open perf. event [HW] "));
    }
    EXPECT_THAT(line, Not(HasSubstr("exception")));
  }
}

TEST_F(PerfProbeHost, UnprivilegedUserSeesThePermissionError) {
  if (std::string why = perf_test::plugin_refusal_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> argv = perf_test::unprivileged_argv();
  for (const auto& a : host_argv({"name"})) argv.push_back(a);
  testsupport::ProgramResult r = testsupport::RunProgram(argv);
  const std::string text =
      "perf: could not open perf. event [HW] 1: Permission denied. Acquire permissions or relax "
      "'kernel.perf_event_paranoid' settings, run: sudo sysctl -w kernel.perf_event_paranoid=-1";
  const auto lines = SplitLines(r.out);
  EXPECT_THAT(lines, Contains("log error \"" + text + "\""));
  EXPECT_THAT(lines, Contains("exception PerfCounterGroupPermissionException \"" + text + "\""));
  EXPECT_THAT(lines, Contains("created null"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // "name" has no object to ask
}

}  // namespace
