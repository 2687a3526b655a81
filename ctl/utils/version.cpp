/*
 * Supplies build-time texts, taking the build's macro definitions when given and the fallbacks
 * below otherwise, and forms two version strings from them; currentVersion stays empty until Init
 * runs.
 */
#include "utils/version.h"

#ifndef KNARVEL_BUILD_TYPE_TEXT
#define KNARVEL_BUILD_TYPE_TEXT "RELEASE"
#endif
#ifndef KNARVEL_BUILD_STAMP_TEXT
#define KNARVEL_BUILD_STAMP_TEXT "2022-11-30_12:21_[UTC]"
#endif
#ifndef KNARVEL_VERSION_MAJOR
// The three parts fall back as one group, guarded by the major alone, so a build that defines the
// major must define minor and patch too.
#define KNARVEL_VERSION_MAJOR "2"
#define KNARVEL_VERSION_MINOR "7"
#define KNARVEL_VERSION_PATCH "0"
#endif

namespace version {

std::string currentVersion;

const char* BuildType() { return KNARVEL_BUILD_TYPE_TEXT; }
const char* BuildStamp() { return KNARVEL_BUILD_STAMP_TEXT; }
const char* Major() { return KNARVEL_VERSION_MAJOR; }
const char* Minor() { return KNARVEL_VERSION_MINOR; }
const char* Patch() { return KNARVEL_VERSION_PATCH; }

std::string DisplayVersion() { return std::string(BuildStamp()) + " V" + Major() + "." + Minor() + "." + Patch(); }

void Init() { currentVersion = std::string("v") + Major() + "." + Minor() + "." + Patch(); }

}  // namespace version
