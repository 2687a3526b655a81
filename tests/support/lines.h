#pragma once
// Splitting program output and text files into lines, for tests.
#include <string>
#include <vector>

namespace testsupport {

// The lines of text without their "\n"; a last line without "\n" counts, an empty text has none.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace testsupport
