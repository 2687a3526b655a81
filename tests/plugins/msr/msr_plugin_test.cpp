// probe-msr's plug-in class on a fake device tree: the NMI watchdog, each start-up outcome with
// its texts, the per-CPU and per-socket values, the drop and zero rules, the shared instance.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "engine_control.h"
#include "fake_machine.h"
#include "msr/msr_metrics.h"
#include "pcm/pcm_control.h"
#include "support/engine_fixture.h"

namespace {

using msrtest::FakeCpuid;
using msrtest::FakeMachine;
using testsupport::RecordingSink;

// Level value that info records carry in the captured log; info_logs() and count_logged() compare
// each record's level with it to pick out the watchdog, program and processor lines.
constexpr int kInfo = 2;

// Deleter that hands the object back through destroy_object, as the plug-in interface expects, so
// that reset() or the end of scope is the moment the watchdog and counters are given back.
struct Destroy {
  void operator()(MetricsPlugin* plugin) const { destroy_object(plugin); }
};
using PluginPtr = std::unique_ptr<MetricsPlugin, Destroy>;

// The five per-CPU metrics in the order one sample_cpu call reports them; for_each_metric lists
// these and then msr.energy, the per-socket one.
const char* const kCpuMetrics[] = {"msr.inst_retired_all", "msr.mem_uop_retired_all", "msr.ring0123_cycles",
                                   "msr.ring0_cycles_ratio", "msr.br_inst_retired_all"};

// The plug-in takes its CPU count from the system, so the fake machine gets exactly this many
// CPUs, each with its own device file.
uint32_t configured_cpus() { return static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_CONF)); }

// Each test gets a fake tree sized like this machine, with 2 sockets whenever there is more than
// one CPU (8 CPUs: 0..3 on socket 0, 4..7 on socket 1), and a CPUID with four general-purpose
// counters.
class MsrPlugin : public testsupport::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The tree must be in place before any create(); use() points both services at it.
    use(machine);
    pcm_control::set_cpuid(FakeCpuid(4));
  }
  void TearDown() override {
    // Drops the layer's test root and CPUID before the engine fixture's own teardown, so the next
    // test starts from its own SetUp.
    pcm_control::reset();
    EngineFixture::TearDown();
  }

  // The plug-in reads its CPU count from the system, its sockets from the tree's cpuinfo.
  static void use(const FakeMachine& m) {
    // Both must point at the same tree: the layer reads the devices and topology, the engine
    // services the cpuinfo and watchdog; with only one set, the other would read the real files.
    pcm_control::set_root(m.root());
    engine_control::set_fs_root(m.root());
  }

  // create_object gives null when start-up fails, so tests can compare the result with nullptr.
  static PluginPtr create() { return PluginPtr(create_object()); }

  static std::vector<std::string> info_logs() {
    std::vector<std::string> out;
    for (const auto& r : logs())
      if (r.level == kInfo) out.push_back(r.text);
    return out;
  }

  // One sample of a CPU: the values by metric name, in the order reported.
  static std::vector<std::pair<std::string, double>> sample_cpu(MetricsPlugin& plugin, unsigned cpu, int phase = 1) {
    // A fresh sink per call, so the pairs are this sample's values only.
    RecordingSink sink;
    plugin.sample_cpu(&sink, cpu, phase);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& s : sink.samples) out.emplace_back(s.metric, s.value);
    return out;
  }

  // A socket sample must give exactly one record, msr.energy; its value is in joules.
  static double sample_socket(MetricsPlugin& plugin, unsigned socket) {
    RecordingSink sink;
    plugin.sample_socket(&sink, socket, 1);
    EXPECT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(sink.samples.at(0).metric, "msr.energy");
    return sink.samples.at(0).value;
  }

  FakeMachine machine{configured_cpus(), configured_cpus() > 1 ? 2u : 1u};
};

// Only a watchdog that reads 1, with or without the newline, is switched to "0" and written back
// as "1" at destroy, each with one info line; a "0" file is left as it was and nothing about the
// watchdog is logged.
TEST_F(MsrPlugin, TheNmiWatchdogIsOffWhileAnObjectLives) {
  const struct {
    std::string file;
    bool switched;
  } cases[] = {{"1\n", true}, {"1", true}, {"0\n", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Cleared per case, so the expected counts are 1 or 0 rather than running totals.
    engine_control::clear_captured_logs();
    machine.set_watchdog(c.file);
    PluginPtr plugin = create();
    ASSERT_NE(plugin, nullptr) << ::testing::PrintToString(error_logs());
    EXPECT_EQ(machine.watchdog(), c.switched ? "0" : c.file);
    EXPECT_EQ(count_logged(kInfo, "NMI Watchdog: disable [success]"), c.switched ? 1 : 0);
    plugin.reset();
    EXPECT_EQ(machine.watchdog(), c.switched ? "1" : c.file);
    EXPECT_EQ(count_logged(kInfo, "NMI Watchdog: enable"), c.switched ? 1 : 0);
  }
}

// Without a watchdog file the object still starts, destroy does not create the file, and no
// watchdog line is logged.
TEST_F(MsrPlugin, AWatchdogThatCannotBeReadIsLeftAlone) {
  std::filesystem::remove(machine.root() + "/proc/sys/kernel/nmi_watchdog");
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  plugin.reset();
  EXPECT_FALSE(std::filesystem::exists(machine.root() + "/proc/sys/kernel/nmi_watchdog"));
  for (const auto& text : info_logs()) EXPECT_EQ(text.find("NMI Watchdog"), std::string::npos) << text;
}

// The program line comes before the processor line; Skylake-SP follows from FakeCpuid's default
// model 0x55.
TEST_F(MsrPlugin, StartsWithTheProgrammedEventsAndTheProcessorInTheLog) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(info_logs(),
            (std::vector<std::string>{"MSR: program 4 custom events",
                                      "MSR: detected Fake Processor 2.0GHz. Microarch. codename Skylake-SP."}));
  EXPECT_EQ(plugin->get_name(), "msr");
  // Only the low byte is compared because neighbouring select registers share bytes in the fake
  // file.
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu)
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(machine.msr(cpu, msrtest::kPerfEvtSel0 + i) & 0xFF, MSRPlugin::kEventSelects[i] & 0xFF);
}

// Every start-up failure: create_object gives null after one error line, and the watchdog and
// the counters are given back. Faults sit on the last CPU, so that the others were programmed.
TEST_F(MsrPlugin, StartUpFailuresGiveNoObjectAndRestoreTheWatchdog) {
  const std::string prefix = "Performance Counter Monitor: access denied: ";
  const struct {
    const char* name;
    std::function<void(FakeMachine&)> spoil;
    std::string error;
  } cases[] = {
      {"no device", [](FakeMachine& m) { m.remove_msr(m.cpus() - 1); }, prefix + MSRPlugin::kNotGoodText},
      {"busy", [](FakeMachine& m) { m.set_msr(m.cpus() - 1, msrtest::kPerfEvtSel0, uint64_t{1} << 22 | 0xC0); },
       prefix + MSRPlugin::kPmuBusyText},
      {"writes refused", [](FakeMachine& m) { m.refuse_writes(m.cpus() - 1); }, prefix + MSRPlugin::kAccessDeniedText},
      {"writes failing", [](FakeMachine& m) { m.fail_writes(m.cpus() - 1); }, prefix + MSRPlugin::kUnknownErrorText},
      {"no cpuinfo", [](FakeMachine& m) { std::filesystem::remove(m.root() + "/proc/cpuinfo"); },
       "cannot read /proc/cpuinfo: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so one case's fault cannot leak into the next.
    FakeMachine spoilt(machine.cpus(), machine.sockets());
    spoilt.set_watchdog("1\n");
    c.spoil(spoilt);
    use(spoilt);
    engine_control::clear_captured_logs();
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(error_logs(), std::vector<std::string>{c.error});
    EXPECT_EQ(spoilt.watchdog(), "1");
    EXPECT_EQ(count_logged(kInfo, "NMI Watchdog: enable"), 1);
    // In the busy case the select found on the last CPU belongs to someone else and must survive
    // the failed start.
    if (std::string(c.name) == "busy") {
      EXPECT_EQ(spoilt.msr(spoilt.cpus() - 1, msrtest::kPerfEvtSel0), uint64_t{1} << 22 | 0xC0)
          << "the other user's counters are not wiped";
    } else if (spoilt.cpus() > 1) {
      // With a single CPU the fault sits on CPU 0 itself, so there is no programmed neighbour to
      // check.
      EXPECT_EQ(spoilt.msr(0, msrtest::kGlobalCtrl), 0u) << "nothing is left counting";
    }
  }
  // The failed instances are gone: the next object starts on a good machine.
  use(machine);
  EXPECT_NE(create(), nullptr);
}

TEST_F(MsrPlugin, ListsSixMetricsWhateverTheNumberOfCpusAndSockets) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  std::vector<std::string> names;
  plugin->for_each_metric([&](const std::string& name) { names.push_back(name); });
  std::vector<std::string> expected(std::begin(kCpuMetrics), std::end(kCpuMetrics));
  expected.push_back("msr.energy");
  EXPECT_EQ(names, expected);
}

// Fixed counter 0 starts at 5,000,000,000 before creation; CPU 0 then reads 5,000,001,000, so its
// first sample is 1000, CPU 3's is 4000.
TEST_F(MsrPlugin, ReportsWhatEachCpuCountedSinceThePreviousSample) {
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu) machine.set_msr(cpu, msrtest::kFixedCtr0, 5000000000);
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  // Counts before the object was made are not its first sample's.
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu) {
    machine.set_msr(cpu, msrtest::kFixedCtr0, 5000000000 + 1000 * (cpu + 1));
    machine.set_counter_bytes(cpu, {1, 2, 3, 4});
  }
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu) {
    SCOPED_TRACE(cpu);
    // Counter i reads the bytes from its own address up (fake_machine.h).
    const double d0 = 0x04030201, d1 = 0x040302, d2 = 0x0403, d3 = 0x04;
    // The phase alternates 0 and 1 across CPUs and the values do not change with it. Counter 0
    // reads bytes 1,2,3,4 as 0x04030201; ring0123 is counters 1 and 2 added; the ring-0 value is
    // counter 1 alone; branches are counter 3, 0x04.
    EXPECT_EQ(sample_cpu(*plugin, cpu, static_cast<int>(cpu % 2)),
              (std::vector<std::pair<std::string, double>>{{kCpuMetrics[0], 1000.0 * (cpu + 1)},
                                                           {kCpuMetrics[1], d0},
                                                           {kCpuMetrics[2], d1 + d2},
                                                           {kCpuMetrics[3], d1},
                                                           {kCpuMetrics[4], d3}}));
    // Nothing counted since: zeros, and 1 for the ring cycles that other metrics divide by.
    EXPECT_EQ(
        sample_cpu(*plugin, cpu),
        (std::vector<std::pair<std::string, double>>{
            {kCpuMetrics[0], 0}, {kCpuMetrics[1], 0}, {kCpuMetrics[2], 1}, {kCpuMetrics[3], 0}, {kCpuMetrics[4], 0}}));
  }
}

// One CPU sample then one socket sample: six records in metric order, each with its divisor and
// none aggregated.
TEST_F(MsrPlugin, RecordsCarryTheirNormalisation) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  RecordingSink sink;
  plugin->sample_cpu(&sink, 0, 0);
  plugin->sample_socket(&sink, 0, 0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"msr.inst_retired_all", "duration"},
      {"msr.mem_uop_retired_all", "msr.inst_retired_all"},
      {"msr.ring0123_cycles", "msr.inst_retired_all"},
      {"msr.ring0_cycles_ratio", "msr.ring0123_cycles"},
      {"msr.br_inst_retired_all", "msr.inst_retired_all"},
      {"msr.energy", "msr.inst_retired_all"}};
  ASSERT_EQ(sink.samples.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sink.samples[i].metric, expected[i].first);
    EXPECT_EQ(sink.samples[i].normalize_by, expected[i].second);
    EXPECT_FALSE(sink.samples[i].aggregated);
  }
}

// With two counters only 0 and 1 are read: ring0123 is counter 1 alone and branches stay 0;
// instructions are 0 because fixed counter 0 did not move.
TEST_F(MsrPlugin, WithTwoCountersOnlyTheFirstTwoEventsCount) {
  pcm_control::set_cpuid(FakeCpuid(2));
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(count_logged(kInfo, "MSR: program 2 custom events"), 1);
  machine.set_counter_bytes(0, {1, 2, 3, 4});
  const double d0 = 0x04030201, d1 = 0x040302;
  EXPECT_EQ(
      sample_cpu(*plugin, 0),
      (std::vector<std::pair<std::string, double>>{
          {kCpuMetrics[0], 0}, {kCpuMetrics[1], d0}, {kCpuMetrics[2], d1}, {kCpuMetrics[3], d1}, {kCpuMetrics[4], 0}}));
  // Changing byte 0 moves counter 0 only (to 0x04030209); counter 1 still reads bytes 2,3,4, so
  // the ring cycles did not change and are reported as 1.
  machine.set_counter_bytes(0, {9, 2, 3, 4});
  EXPECT_EQ(sample_cpu(*plugin, 0)[2].second, 1.0) << "no ring cycles: 1, never 0";
}

// A reading of 999 after 1000 drops the instruction record, leaving four values; the baseline
// still moves to 999, so the next difference is exactly 999,999,999,999,999.
TEST_F(MsrPlugin, AnInstructionCountThatWentBackIsNotReported) {
  machine.set_msr(0, msrtest::kFixedCtr0, 1000);
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  machine.set_msr(0, msrtest::kFixedCtr0, 999);
  auto values = sample_cpu(*plugin, 0);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].first, "msr.mem_uop_retired_all");
  // 999,999,999,999,999 is the largest difference still reported.
  machine.set_msr(0, msrtest::kFixedCtr0, 999 + 999999999999999);
  EXPECT_EQ(sample_cpu(*plugin, 0).at(0), (std::pair<std::string, double>{"msr.inst_retired_all", 999999999999999}));
}

// Each socket starts at 0xFFFF0000; 98304 units at 2^-16 J is 1.5 J, and adding it crosses 2^32,
// so the new raw value is small and only the widening gives 1.5 J (3 J for socket 1). The sample
// right after gives 0.
TEST_F(MsrPlugin, ReportsTheJoulesEachSocketUsedSinceThePreviousSample) {
  for (uint32_t socket = 0; socket < machine.sockets(); ++socket) machine.set_energy(socket, 0xFFFF0000);
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  // Across the 32-bit counter's wrap: 1.5 J more on socket 0, 3 J on socket 1.
  for (uint32_t socket = 0; socket < machine.sockets(); ++socket)
    machine.set_energy(socket, 0xFFFF0000 + 98304 * (socket + 1));
  for (uint32_t socket = 0; socket < machine.sockets(); ++socket) {
    EXPECT_EQ(sample_socket(*plugin, socket), 1.5 * (socket + 1)) << socket;
    EXPECT_EQ(sample_socket(*plugin, socket), 0) << socket;
  }
}

// cpuinfo lists physical ids 0, 1 and 7, three sockets for the plug-in, while the topology has no
// package for the third; its sample is 0 J rather than a failure.
TEST_F(MsrPlugin, ASocketWithoutAnEnergyCounterReportsNothingUsed) {
  // cpuinfo knows a third socket that the topology does not.
  testsupport::WriteFile(machine.root() + "/proc/cpuinfo",
                         "processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\n"
                         "physical id\t: 1\n\nprocessor\t: 2\nphysical id\t: 7\n");
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(sample_socket(*plugin, 2), 0);
}

// A slot equal to the count is the first one out of range; the assertion text is both thrown and
// logged, and nothing reaches the sink.
TEST_F(MsrPlugin, SlotsBeyondTheRecordsFailTheirAssertion) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  const unsigned cpus = machine.cpus(), sockets = machine.sockets();
  const struct {
    std::function<void(RecordingSink&)> call;
    std::string message;
  } cases[] = {
      {[&](RecordingSink& s) { plugin->sample_cpu(&s, cpus, 1); },
       "[msr_metrics:208] assertion failed: MSR: attempt to sample unallocated CPU slot: " + std::to_string(cpus) +
           " (available: " + std::to_string(cpus) + ")"},
      {[&](RecordingSink& s) { plugin->sample_socket(&s, sockets, 1); },
       "[msr_metrics:236] assertion failed: MSR: attempt to sample unallocated socket slot: " +
           std::to_string(sockets) + " (available: " + std::to_string(sockets) + ")"},
  };
  for (const auto& c : cases) {
    engine_control::clear_captured_logs();
    RecordingSink sink;
    try {
      c.call(sink);
      ADD_FAILURE() << "no assertion: " << c.message;
    } catch (const PanicException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(error_logs(), std::vector<std::string>{c.message});
    EXPECT_TRUE(sink.samples.empty());
  }
}

// Any parameter is refused with a logged error; sample_system reports nothing at all.
TEST_F(MsrPlugin, TakesNoParametersAndNoSystemSamples) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  EXPECT_THROW(plugin->set_metric_parameter("m1", "kind", "msr"), RuntimeErrorException);
  EXPECT_EQ(error_logs(), std::vector<std::string>{"m1 metric does not expect parameters"});
  RecordingSink sink;
  plugin->sample_system(&sink, 1);
  EXPECT_TRUE(sink.samples.empty());
}

// Two objects share one counter setup: destroying the first leaves it running; the second's
// baseline was 0, so 777 comes out whole; only the last destroy switches the counters off.
TEST_F(MsrPlugin, TheCountersLastAsLongAsTheLastObject) {
  PluginPtr first = create();
  PluginPtr second = create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first.reset();
  EXPECT_NE(machine.msr(0, msrtest::kGlobalCtrl), 0u) << "still counting for the second object";
  machine.set_msr(0, msrtest::kFixedCtr0, 777);
  EXPECT_EQ(sample_cpu(*second, 0).at(0).second, 777);
  second.reset();
  EXPECT_EQ(machine.msr(0, msrtest::kGlobalCtrl), 0u) << "cleaned up with the last object";
}

// A null destroy neither logs nor counts as the last object, so the live one keeps sampling from
// its baseline of 0.
TEST_F(MsrPlugin, DestroyObjectIgnoresNull) {
  PluginPtr plugin = create();
  ASSERT_NE(plugin, nullptr);
  destroy_object(nullptr);
  EXPECT_TRUE(error_logs().empty()) << ::testing::PrintToString(error_logs());
  EXPECT_NE(machine.msr(0, msrtest::kGlobalCtrl), 0u) << "a null object does not count as the last one";
  machine.set_msr(0, msrtest::kFixedCtr0, 5);
  EXPECT_EQ(sample_cpu(*plugin, 0).at(0).second, 5);
}

}  // namespace
