#pragma once
// The fake thermal zone of the probe-pvtc tests (see pvtc_test_main.cpp).
#include <sys/statfs.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/thermal_zones.h"

namespace pvtctest {

// Set in the environment of the test program once it runs among the fake zones.
constexpr const char* kFakeThermalVariable = "PVTC_TEST_FAKE_THERMAL";
constexpr const char* kZoneDirectory = "/sys/class/thermal/thermal_zone0";

inline std::vector<testsupport::ThermalZone> DefaultZones() { return {{0, "x86_pkg_temp\n", "45000\n"}}; }

// True when this process runs among the fake zones: the variable is set and /sys/class/thermal
// is the tmpfs of its own mount namespace, so writing there never reaches the real /sys.
inline bool AmongFakeZones() {
  struct statfs fs;
  constexpr long kTmpfsMagic = 0x01021994;
  return std::getenv(kFakeThermalVariable) != nullptr && ::statfs("/sys/class/thermal", &fs) == 0 &&
         static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// Writes a file of the fake zone 0 (among the fake zones only).
inline void WriteZoneFile(const std::string& name, const std::string& content) {
  if (!AmongFakeZones()) return;
  std::ofstream(std::string(kZoneDirectory) + "/" + name) << content;
}

}  // namespace pvtctest
