// probe-pvtc.so loaded by probe-host, the way a user tries it, on a host without a known thermal
// zone (a fake one of another type). What it prints among a known zone is a golden case
// (tests/fixtures/plugins/pvtc).
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/thermal_zones.h"

namespace {

TEST(PvtcHost, RefusedWithoutThermalZone) {
  if (!testsupport::ThermalNamespacesAvailable()) GTEST_SKIP() << "no private mount namespace here";
  const std::string text = R"(Unable to locate temperature sensor type \"x86_pkg_temp\" or \"soc_dts0\\1\" in )"
                           R"(\"/sys/class/thermal/thermal_zone#/\" directories)";
  const testsupport::ProgramResult r = testsupport::RunProgram(
      testsupport::WithThermalZones({{0, "acpitz\n", "30000\n"}}, {PROBE_HOST, PLUGIN_FILE, "-"}), "list\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "log error \"" + text + "\"\n" + "exception RuntimeErrorException \"" + text + "\"\n" +
                       "created null\n"
                       "command \"list\"\n"
                       "error \"no plug-in object\"\n");
}

}  // namespace
