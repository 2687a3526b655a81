#pragma once
// Build-time values and the version texts formed from them at start.
#include <string>

namespace version {

// Build-time values (text each), fixed when the program is built.
const char* BuildType();   // "RELEASE" or "DEBUG"
const char* BuildStamp();  // e.g. "2022-11-30_12:21_[UTC]"
const char* Major();
const char* Minor();
const char* Patch();

// build stamp + " V" + major.minor.patch, e.g. "2022-11-30_12:21_[UTC] V2.7.0".
std::string DisplayVersion();

// "v" + major.minor.patch; process-wide, read by the version check.
extern std::string currentVersion;

// Forms the version texts (called once by main).
void Init();

}  // namespace version
