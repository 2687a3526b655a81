// probe-proc against this machine's /proc and against captured trees served through the engine
// services' file-system root.
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proc/proc_metrics.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::EngineFixture;
using testsupport::RecordingSink;
using testsupport::Sample;
using testsupport::TempDir;

namespace {

// The captured tree's root. Tests pass it to engine_control::set_fs_root, after which the plugin
// reads paths such as /proc/net/dev beneath this directory, as the tests that rewrite root +
// "/proc/..." show.
const std::string kBasicTree = std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/plugins/proc/basic";

// Gathers names in the order for_each_metric hands them over. A name announced twice stays twice,
// so size() counts announcements, not distinct names.
std::vector<std::string> listed(MetricsPlugin& plugin) {
  std::vector<std::string> names;
  plugin.for_each_metric([&](const std::string& name) { names.push_back(name); });
  return names;
}

// Makes one sample_system call at the given phase into a fresh sink and keys the samples by metric
// name. emplace keeps the first sample of a name, so a repeat both fails the EXPECT and leaves the
// earlier value in the map.
std::map<std::string, Sample> sample_by_name(MetricsPlugin& plugin, int phase) {
  RecordingSink sink;
  plugin.sample_system(&sink, phase);
  std::map<std::string, Sample> out;
  for (const auto& s : sink.samples) {
    EXPECT_TRUE(out.emplace(s.metric, s).second) << "reported twice: " << s.metric;
  }
  return out;
}

// Engine fixture plus tree_, a scratch directory that a test can turn into its own file-system
// root.
class Proc : public EngineFixture {
 protected:
  // A private copy of the basic tree, to be changed by a test.
  std::string copy_of_basic_tree() {
    // The copy and set_fs_root must come before the plugin is built, since construction already
    // reads the files (a missing file throws from the constructor, as a test below shows). The
    // recursive option keeps the proc/ subdirectories.
    std::filesystem::copy(kBasicTree, tree_.path(), std::filesystem::copy_options::recursive);
    engine_control::set_fs_root(tree_.path());
    return tree_.path();
  }
  TempDir tree_;
};

// No root is set here, so only shapes and flags are checked, never exact counts or values.
TEST_F(Proc, RealProcOfThisMachineAtBothPhases) {
  ProcFSPlugin plugin;
  auto names = listed(plugin);
  std::set<std::string> prefixes;
  for (const auto& name : names) {
    ASSERT_THAT(name, StartsWith("proc."));
    // The prefix runs up to the first dot after "proc.", searched from index 5. For
    // "proc.net.dev.lo.rx_bytes", find gives 8 and the prefix is "proc.net"; a name with no second
    // dot gives npos and keeps the whole name.
    prefixes.insert(name.substr(0, name.find('.', 5)));
  }
  // Every file this machine has gives metrics (diskstats may be empty in a container).
  for (const char* prefix :
       {"proc.irq", "proc.vmstat", "proc.sockstat", "proc.netstat", "proc.meminfo", "proc.procstat", "proc.net"})
    EXPECT_TRUE(prefixes.count(prefix)) << prefix;
  // Specific names the listing must hold, beyond the prefixes checked above.
  for (const char* metric : {"proc.meminfo.MemTotal", "proc.procstat.cpu.user", "proc.procstat.ctxt",
                             "proc.net.dev.lo.rx_bytes", "proc.vmstat.pgfault"})
    EXPECT_NE(std::find(names.begin(), names.end(), metric), names.end()) << metric;

  for (int phase : {0, 1}) {
    auto samples = sample_by_name(plugin, phase);
    // Integer arithmetic: 205 listed names need at least 184 samples. The margin lets a live file
    // lose lines between listing and sampling, which drops those metrics, as the shrinking-file
    // test shows.
    ASSERT_GE(samples.size(), names.size() * 9 / 10) << "phase " << phase;
    EXPECT_GT(samples.at("proc.meminfo.MemTotal").value, 0);
    EXPECT_GT(samples.at("proc.procstat.ctxt").value, 0);
    for (const auto& [name, s] : samples) {
      EXPECT_TRUE(std::isfinite(s.value)) << name;
      EXPECT_FALSE(s.is_text);
      // rfind with position 0 is a starts-with test. procstat samples come out unaggregated with
      // an empty normalize_by; every other sample is aggregated and normalized by "duration".
      bool procstat = name.rfind("proc.procstat.", 0) == 0;
      EXPECT_EQ(s.aggregated, !procstat) << name;
      EXPECT_EQ(s.normalize_by, procstat ? "" : "duration") << name;
    }
  }
}

TEST_F(Proc, CapturedTreeGivesExactNamesValuesAndFlags) {
  engine_control::set_fs_root(kBasicTree);
  ProcFSPlugin plugin;
  EXPECT_EQ(plugin.get_name(), "proc");
  // The captured tree yields exactly 105 metrics, and the later tests derive their counts from
  // this number.
  EXPECT_EQ(listed(plugin).size(), 105u);
  auto samples = sample_by_name(plugin, 1);
  // At phase 1 every listed metric is sampled, with none missing.
  ASSERT_EQ(samples.size(), 105u);
  const std::map<std::string, double> expected = {
      {"proc.irq.0", 20},
      {"proc.irq.NMI", 7},
      {"proc.irq.LOC", 3000},
      {"proc.irq.ERR", 0},
      {"proc.vmstat.pgfault", 999},
      {"proc.sockstat.TCP.alloc", 7},
      {"proc.sockstat.UDP.mem", 4},
      {"proc.netstat.IpExt.OutOctets", 2000},
      {"proc.meminfo.MemTotal", 16000000},
      {"proc.meminfo.Shared Anon", 12},  // a label with a blank keeps it
      {"proc.diskstats.sda.reads_completed", 1},
      {"proc.diskstats.sda.weighted_time_io_ms", 11},
      {"proc.diskstats.sda1.reads_completed", 11},
      {"proc.procstat.cpu.guest_nice", 100},
      {"proc.procstat.cpu0.user", 1},
      {"proc.procstat.intr", 12345},
      {"proc.procstat.softirq", 777},
      {"proc.procstat.btime", 1700000000},
      {"proc.net.dev.lo.rx_bytes", 100},
      {"proc.net.dev.eth0.rx_errs", 1},
      {"proc.net.dev.eth0.rx_multicast", 3},
      {"proc.net.dev.eth0.tx_bytes", 6000},
  };
  // ASSERT stops at the first missing name, so at() below never throws.
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(samples.count(name)) << name;
    EXPECT_EQ(samples.at(name).value, value) << name;
  }
  // The same flag rule as on a live machine, now checked for all 105 samples.
  for (const auto& [name, s] : samples) {
    bool procstat = name.rfind("proc.procstat.", 0) == 0;
    EXPECT_EQ(s.aggregated, !procstat) << name;
    EXPECT_EQ(s.normalize_by, procstat ? "" : "duration") << name;
  }
  // Phase 0 reports the same values.
  EXPECT_EQ(sample_by_name(plugin, 0).size(), 105u);
}

TEST_F(Proc, ValuesAreReportedByPositionWhenFilesGrowOrShrinkBetweenWindows) {
  // A private copy, so the appends below never touch the shared captured tree.
  std::string root = copy_of_basic_tree();
  ProcFSPlugin plugin;
  // A new interface and a new disk appear: they have no metric, the old ones keep theirs.
  testsupport::WriteFile(root + "/proc/net/dev",
                         testsupport::ReadFile(root + "/proc/net/dev") + "  eth1: 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7\n");
  testsupport::WriteFile(root + "/proc/diskstats",
                         testsupport::ReadFile(root + "/proc/diskstats") + "   8  16 sdb 9 9 9 9 9 9 9 9 9 9 9\n");
  // Metrics are fixed when the plugin is built. The appended eth1 and sdb lines name nothing it
  // knows, so the count stays 105 and eth0 keeps 6000.
  auto samples = sample_by_name(plugin, 1);
  EXPECT_EQ(samples.size(), 105u);
  EXPECT_EQ(samples.at("proc.net.dev.eth0.tx_bytes").value, 6000);
  for (const auto& [name, s] : samples) EXPECT_THAT(name, ::testing::Not(HasSubstr("eth1")));
  EXPECT_EQ(listed(plugin).size(), 105u);

  // The last interface goes away: its metrics are not reported, the others still are.
  testsupport::WriteFile(root + "/proc/net/dev", "Inter-|\n face |\n    lo: 1 2 0 0 0 0 0 0 100 2 0 0 0 0 0 0\n");
  samples = sample_by_name(plugin, 1);
  // eth0 had 16 metrics, one per column, so 105 - 16 = 89 remain.
  EXPECT_EQ(samples.size(), 105u - 16u);
  // Read by position: lo's first column, now 1, is rx_bytes (it was 100 in the captured tree).
  EXPECT_EQ(samples.at("proc.net.dev.lo.rx_bytes").value, 1);
  EXPECT_FALSE(samples.count("proc.net.dev.eth0.rx_bytes"));
}

TEST_F(Proc, AFileThatCannotBeReadFailsConstructionOrTheSample) {
  std::string root = copy_of_basic_tree();
  std::filesystem::remove(root + "/proc/net/sockstat");
  // With sockstat missing at construction, the constructor throws.
  EXPECT_THROW(ProcFSPlugin(), FileIOException);

  // One line is enough for construction to succeed again.
  testsupport::WriteFile(root + "/proc/net/sockstat", "sockets: used 1\n");
  ProcFSPlugin plugin;
  std::filesystem::remove(root + "/proc/net/dev");
  RecordingSink sink;
  try {
    plugin.sample_system(&sink, 1);
    FAIL() << "no exception";
  } catch (const FileIOException& e) {
    // The message names the path under /proc, not the temporary root it was read from.
    EXPECT_THAT(e.what(), StartsWith("cannot read /proc/net/dev: "));
  }
}

TEST_F(Proc, AFileWithoutLabelsHasNoMetrics) {
  std::string root = copy_of_basic_tree();
  // An empty vmstat has no labels. 105 - 102 shows that the captured vmstat gave 3 metrics and
  // that no other file is affected.
  testsupport::WriteFile(root + "/proc/vmstat", "");
  ProcFSPlugin plugin;
  EXPECT_EQ(listed(plugin).size(), 102u);
  EXPECT_EQ(sample_by_name(plugin, 1).size(), 102u);
}

TEST_F(Proc, TakesNoConfigurationAndServesOnlyTheSystem) {
  engine_control::set_fs_root(kBasicTree);
  ProcFSPlugin plugin;
  // Every field name, including kind, meets the same refusal.
  for (const char* field : {"kind", "aggregated", "path"}) {
    try {
      plugin.set_metric_parameter("m1", field, "proc");
      FAIL() << field;
    } catch (const RuntimeErrorException& e) {
      EXPECT_STREQ(e.what(), "m1 metric does not expect parameters");
    }
  }
  // Each refusal is also logged at level 4, once per call.
  EXPECT_EQ(count_logged(4, "m1 metric does not expect parameters"), 3);
  RecordingSink sink;
  // Per-CPU and per-socket sampling add nothing; only sample_system reports.
  plugin.sample_cpu(&sink, 0, 1);
  plugin.sample_socket(&sink, 0, 1);
  EXPECT_TRUE(sink.samples.empty());
}

TEST_F(Proc, CreateAndDestroyThroughTheExportedFunctions) {
  engine_control::set_fs_root(kBasicTree);
  MetricsPlugin* plugin = create_object();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->get_name(), "proc");
  destroy_object(plugin);
  // destroy_object takes nullptr without throwing.
  destroy_object(nullptr);
  // A root under tree_ that was never created, so no proc file can be read and create_object
  // throws instead of returning a plugin.
  std::filesystem::path missing = std::filesystem::path(tree_.path()) / "empty";
  engine_control::set_fs_root(missing.string());
  EXPECT_THROW(create_object(), FileIOException);
}

}  // namespace
