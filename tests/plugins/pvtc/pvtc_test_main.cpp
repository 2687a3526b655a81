// The test program runs itself again in a private mount namespace whose /sys/class/thermal is a
// tmpfs with one zone of a known type (45 degrees Celsius), so that the plug-in's constructor,
// which needs a host thermal zone, works here; the tests change that zone as they need. Where no
// such namespace can be made the program runs as it is and the tests that need a zone skip.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pvtc_test_zone.h"
#include "thermal_zones.h"

int main(int argc, char** argv) {
  if (std::getenv(pvtctest::kFakeThermalVariable) == nullptr && pvtctest::ThermalNamespacesAvailable()) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<std::string> command = {self};
      for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
      const std::vector<std::string> args = pvtctest::WithThermalZones(pvtctest::DefaultZones(), command);
      std::vector<char*> exec_args;
      for (const std::string& a : args) exec_args.push_back(const_cast<char*>(a.c_str()));
      exec_args.push_back(nullptr);
      ::setenv(pvtctest::kFakeThermalVariable, "1", 1);
      ::execv(exec_args[0], exec_args.data());
      ::unsetenv(pvtctest::kFakeThermalVariable);  // could not: run here
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
