#pragma once
// Small text helpers the controller's folders share.
#include <string>
#include <string_view>

namespace utils {

// `s` without the ASCII white space (" \t\n\v\f\r") at either end.
std::string TrimSpace(std::string_view s);

// `s` with the ASCII letters "A" to "Z" in lower case; other bytes unchanged.
std::string ToLower(std::string s);

}  // namespace utils
