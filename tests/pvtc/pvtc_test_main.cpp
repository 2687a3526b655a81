// The simulator's open scans /sys/class/thermal for the host temperature. So that no test reads
// the real one (and what a TS sensor reports does not depend on the machine), the test program
// runs itself again in a private mount namespace whose /sys/class/thermal is an empty tmpfs; the
// tests that need zones lay out their own (thermal_test.cpp). Where no such namespace can be made
// the program runs as it is.
#include <gtest/gtest.h>

#include "support/thermal_zones.h"

int main(int argc, char **argv) {
    testsupport::RerunAmongThermalZones(argc, argv, "PVTC_TEST_NO_THERMAL", {});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
