// The test program runs itself again in a private mount namespace whose /sys/class/thermal is a
// tmpfs with one zone of a known type (45 degrees Celsius), so that the plug-in's constructor,
// which needs a host thermal zone, works here; the tests change that zone as they need. Where no
// such namespace can be made the program runs as it is and the tests that need a zone skip.
#include <gtest/gtest.h>

#include "pvtc_test_zone.h"

int main(int argc, char** argv) {
  testsupport::RerunAmongThermalZones(argc, argv, pvtctest::kFakeThermalVariable, pvtctest::DefaultZones());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
