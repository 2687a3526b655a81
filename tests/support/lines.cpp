/*
 * Splits text at newlines: a final newline adds no empty line, empty lines inside are kept, and
 * empty text gives none.
 */
#include "support/lines.h"

namespace testsupport {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
