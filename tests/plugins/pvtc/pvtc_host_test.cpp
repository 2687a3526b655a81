// probe-pvtc.so loaded by probe-host, the way a user tries it, each run among its own fake
// thermal zones: a window's 160 values, and the refusal on a host without a thermal zone.
#include <gtest/gtest.h>

#include "test_support.h"
#include "thermal_zones.h"

namespace {

using pvtctest::ThermalZone;

class PvtcHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pvtctest::ThermalNamespacesAvailable()) GTEST_SKIP() << "no private mount namespace here";
  }
  static RunResult Host(const std::vector<ThermalZone>& zones, const std::string& script) {
    return run_program(pvtctest::WithThermalZones(zones, {PROBE_HOST, PLUGIN_FILE, "-"}), script);
  }
};

std::string Report(const std::string& metric, const std::string& value) {
  return "report_value metric=\"" + metric + "\" aggregated=false normalize_by=\"\" value=" + value + "\n";
}

TEST_F(PvtcHost, WindowOfAllValues) {
  std::string metrics, reports;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "pvtc.TS_S" + std::to_string(i);
    metrics += "metric \"" + name + "\"\n";
    reports += Report(name, "44.800537109375");
  }
  for (int i = 1; i <= 24; ++i) {
    const std::string name = "pvtc.PD_S" + std::to_string(i);
    metrics += "metric \"" + name + "\"\n";
    reports += Report(name, "1819354752");
  }
  for (int i = 1; i <= 8; ++i) {
    for (int c = 1; c <= 16; ++c) {
      const std::string name = "pvtc.VM_S" + std::to_string(i) + "_C" + std::to_string(c);
      metrics += "metric \"" + name + "\"\n";
      reports += Report(name, "-1.733398312353529e-05");
    }
  }
  const RunResult r = Host({{0, "acpitz\n", "30000\n"}, {1, "x86_pkg_temp\n", "45000\n"}}, "name\nlist\nwindow\ndestroy\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created\n"
                   "command \"name\"\n"
                   "name \"pvtc\"\n"
                   "command \"list\"\n" +
                       metrics + "command \"window\"\n" + reports +
                       "command \"destroy\"\n"
                       "log info \"TS group closed successfully\"\n"
                       "log info \"PD group closed successfully\"\n"
                       "log info \"VM group closed successfully\"\n"
                       "log info \"PVTC closed successfully\"\n"
                       "destroyed\n");
}

TEST_F(PvtcHost, RefusedWithoutThermalZone) {
  const std::string text =
      R"(Unable to locate temperature sensor type \"x86_pkg_temp\" or \"soc_dts0\\1\" in )"
      R"(\"/sys/class/thermal/thermal_zone#/\" directories)";
  const RunResult r = Host({{0, "acpitz\n", "30000\n"}}, "list\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "log error \"" + text + "\"\n" + "exception RuntimeErrorException \"" + text + "\"\n" +
                       "created null\n"
                       "command \"list\"\n"
                       "error \"no plug-in object\"\n");
}

}  // namespace
