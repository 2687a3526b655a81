// probe-pvtc's plug-in class in this process, among the fake thermal zones: its metrics, what a
// window reports, the host temperature on its TS sensors, its refusals and texts, and that it
// leaves nothing of the process-wide driver state behind.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "pvtc/pvtc_metrics.h"
#include "pvtc_internal_ops.h"
#include "pvtc_test_zone.h"
#include "support/engine_fixture.h"

namespace {

using pvtctest::AmongFakeZones;
using pvtctest::WriteZoneFile;
using testsupport::RecordingSink;
using testsupport::Sample;

constexpr int kInfo = 2;
constexpr int kError = 4;
constexpr size_t kMetrics = 160;

struct Destroy {
  void operator()(MetricsPlugin* plugin) const { destroy_object(plugin); }
};
using PluginPtr = std::unique_ptr<MetricsPlugin, Destroy>;

const char* const kNoZoneText =
    "Unable to locate temperature sensor type \"x86_pkg_temp\" or \"soc_dts0\\1\" in "
    "\"/sys/class/thermal/thermal_zone#/\" directories";

// The metric names in value order: TS and PD per instance, VM per instance and channel.
std::vector<std::string> ExpectedNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("pvtc.TS_S" + std::to_string(i));
  for (int i = 1; i <= 24; ++i) names.push_back("pvtc.PD_S" + std::to_string(i));
  for (int i = 1; i <= 8; ++i)
    for (int c = 1; c <= 16; ++c) names.push_back("pvtc.VM_S" + std::to_string(i) + "_C" + std::to_string(c));
  return names;
}

std::vector<std::string> Names(const std::vector<Sample>& samples) {
  std::vector<std::string> names;
  for (const Sample& s : samples) names.push_back(s.metric);
  return names;
}

class PvtcPlugin : public testsupport::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (!AmongFakeZones()) GTEST_SKIP() << "no private mount namespace with fake thermal zones here";
    RestoreZone();
  }
  void TearDown() override {
    if (AmongFakeZones()) RestoreZone();
    EngineFixture::TearDown();
  }

  // Zone 0 as the test program starts with it: x86_pkg_temp at 45 degrees Celsius.
  static void RestoreZone() {
    if (std::filesystem::exists(kGone)) std::filesystem::rename(kGone, pvtctest::kZoneDirectory);
    WriteZoneFile("type", "x86_pkg_temp\n");
    WriteZoneFile("temp", "45000\n");
  }
  // No zone at all: the scan stops at the missing zone 0.
  static void RemoveZone() { std::filesystem::rename(pvtctest::kZoneDirectory, kGone); }

  static std::vector<Sample> Window(MetricsPlugin& plugin) {
    RecordingSink sink;
    plugin.sample_system(&sink, 0);
    EXPECT_TRUE(sink.samples.empty()) << "phase 0 samples nothing";
    plugin.sample_system(&sink, 1);
    return sink.samples;
  }

  static std::vector<std::string> LogsAt(int level) {
    std::vector<std::string> out;
    for (const auto& r : logs())
      if (r.level == level) out.push_back(r.text);
    return out;
  }

  static constexpr const char* kGone = "/sys/class/thermal/gone";
};

TEST_F(PvtcPlugin, ListsItsMetricsGroupByGroupInValueOrder) {
  PluginPtr plugin(create_object());
  EXPECT_EQ(plugin->get_name(), "pvtc");
  std::vector<std::string> names;
  plugin->for_each_metric([&](const std::string& name) { names.push_back(name); });
  EXPECT_EQ(names.size(), kMetrics);
  EXPECT_EQ(names, ExpectedNames());
}

TEST_F(PvtcPlugin, WindowReportsEveryValueAtItsEnd) {
  PluginPtr plugin(create_object());
  std::vector<Sample> samples = Window(*plugin);
  ASSERT_EQ(samples.size(), kMetrics);
  EXPECT_EQ(Names(samples), ExpectedNames());
  for (size_t k = 0; k < samples.size(); ++k) {
    SCOPED_TRACE(samples[k].metric);
    const Sample& s = samples[k];
    EXPECT_FALSE(s.is_text);
    EXPECT_FALSE(s.aggregated);
    EXPECT_EQ(s.normalize_by, "");
    if (k < 8) {
      EXPECT_FLOAT_EQ(s.value, 44.80054f);  // the host's 45 degrees through the TS code 2169
    } else if (k < 32) {
      EXPECT_FLOAT_EQ(s.value, 1.8193548e9f);  // the PD feeder's 2820 at 5 MHz
    } else {
      EXPECT_NEAR(s.value, -0.0000173, 1e-7);  // the VM feeder's 2731
    }
  }

  // Every window converts anew: the TS sensors follow the host.
  WriteZoneFile("temp", "0\n");
  samples = Window(*plugin);
  ASSERT_EQ(samples.size(), kMetrics);
  float expected = 0;
  ASSERT_EQ(_pvtc_equation_ts_raw_to_float(&__pvtc_factors[14].eq, 1902, &expected), PVTC_OK);
  for (size_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(samples[k].value, expected) << k;
  EXPECT_FLOAT_EQ(samples[8].value, 1.8193548e9f);
}

// A TS conversion without a readable host temperature has no value: the plug-in reports NaN
// for it, never a number nobody measured.
TEST_F(PvtcPlugin, UnreadableHostTemperatureReportsNaN) {
  PluginPtr plugin(create_object());
  WriteZoneFile("temp", "warm\n");
  std::vector<Sample> samples = Window(*plugin);
  ASSERT_EQ(samples.size(), kMetrics);
  for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(std::isnan(samples[k].value)) << samples[k].metric;
  for (size_t k = 8; k < kMetrics; ++k) EXPECT_FALSE(std::isnan(samples[k].value)) << samples[k].metric;
  WriteZoneFile("temp", "45000\n");
  samples = Window(*plugin);
  EXPECT_FLOAT_EQ(samples[0].value, 44.80054f);
}

TEST_F(PvtcPlugin, WithoutThermalZoneCreationFailsAndLeavesNothingOpen) {
  RemoveZone();
  // More failures than the driver has simulator contexts: each gives its own back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      PluginPtr plugin(create_object());
      ADD_FAILURE() << "created without a thermal zone";
    } catch (const RuntimeErrorException& e) {
      EXPECT_STREQ(e.what(), kNoZoneText);
    }
  }
  EXPECT_EQ(LogsAt(kError), std::vector<std::string>(3, kNoZoneText));
  RestoreZone();
  PluginPtr plugin(create_object());
  EXPECT_EQ(Window(*plugin).size(), kMetrics);
}

// The simulated controller lives in the process's one register memory: a second object is
// refused clearly instead of resetting the first one's controller.
TEST_F(PvtcPlugin, OneObjectPerProcess) {
  PluginPtr first(create_object());
  const char* const text = "PVTC simulated controller is in use by another pvtc plugin object";
  try {
    PluginPtr second(create_object());
    ADD_FAILURE() << "a second object was created";
  } catch (const RuntimeErrorException& e) {
    EXPECT_STREQ(e.what(), text);
  }
  EXPECT_EQ(LogsAt(kError), std::vector<std::string>{text});
  EXPECT_EQ(Window(*first).size(), kMetrics);
  first.reset();
  PluginPtr next(create_object());
  EXPECT_EQ(Window(*next).size(), kMetrics);
}

TEST_F(PvtcPlugin, AcceptsNoParameters) {
  PluginPtr plugin(create_object());
  const std::pair<const char*, const char*> cases[] = {
      {"m1", "kind"}, {"pvtc.TS_S1", "aggregated"}, {"pvtc.VM_S1_C1", "normalize_by"}, {"", ""}};
  for (const auto& [metric, field] : cases) {
    try {
      plugin->set_metric_parameter(metric, field, "pvtc");
      ADD_FAILURE() << "accepted " << metric << " " << field;
    } catch (const RuntimeErrorException& e) {
      EXPECT_EQ(std::string(e.what()), std::string(metric) + " metric does not expect parameters");
    }
  }
  // Nothing changed: no metric became aggregated.
  std::vector<Sample> samples = Window(*plugin);
  ASSERT_EQ(samples.size(), kMetrics);
  for (const Sample& s : samples) EXPECT_FALSE(s.aggregated);
}

TEST_F(PvtcPlugin, DestructionClosesTheGroupsThenTheController) {
  PluginPtr plugin(create_object());
  engine_control::clear_captured_logs();
  plugin.reset();
  EXPECT_EQ(LogsAt(kInfo), (std::vector<std::string>{"TS group closed successfully", "PD group closed successfully",
                                                     "VM group closed successfully", "PVTC closed successfully"}));
  EXPECT_TRUE(LogsAt(kError).empty());
}

// With the registers wiped behind the driver's back the groups' clocks are off and their
// power-down is refused: each failed close is logged, and destruction still completes and gives
// the controller back.
TEST_F(PvtcPlugin, FailedClosesAreLoggedAndDestructionCompletes) {
  PluginPtr plugin(create_object());
  engine_control::clear_captured_logs();
  std::memset(pvtc_sim_registers, 0, sizeof pvtc_sim_registers);
  EXPECT_NO_THROW(plugin.reset());
  EXPECT_EQ(LogsAt(kError),
            (std::vector<std::string>{"TS group close failed: 4294967169", "PD group close failed: 4294967169",
                                      "VM group close failed: 4294967169"}));
  EXPECT_EQ(LogsAt(kInfo), std::vector<std::string>{"PVTC closed successfully"});
  PluginPtr next(create_object());
  EXPECT_EQ(Window(*next).size(), kMetrics);
}

// close_check needs no controller.
class PvtcCloseCheck : public testsupport::EngineFixture {};

TEST_F(PvtcCloseCheck, StatusTexts) {
  PVTCPlugin::close_check(0, "PVTC");
  EXPECT_EQ(count_logged(kInfo, "PVTC closed successfully"), 1);
  const std::pair<int, const char*> failures[] = {
      {PVTC_E_INVALID_PVTC, "PVTC close failed: 4294967180"},
      {PVTC_EINVAL, "PVTC close failed: 4294967169"},
      {1, "PVTC close failed: 1"},
  };
  for (const auto& [status, text] : failures) {
    try {
      PVTCPlugin::close_check(static_cast<uint32_t>(status), "PVTC");
      ADD_FAILURE() << status;
    } catch (const RuntimeErrorException& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(count_logged(kError, text), 1);
    }
  }
}

}  // namespace
