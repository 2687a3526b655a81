#pragma once
// Semantic versions in canonical form: "v" major "." minor "." patch, a missing minor or patch
// filled with 0, a pre-release part kept, build metadata dropped.
#include <string>

namespace web::semver {

// The canonical form of `v` (which starts with "v"), or "" when it is no valid version.
std::string Canonical(const std::string& v);
// -1, 0 or 1 as a ranks below, equal to or above b; an invalid version ranks below every
// valid one, and two invalid versions are equal.
int Compare(const std::string& a, const std::string& b);

}  // namespace web::semver
