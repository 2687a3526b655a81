#include "common/value_text.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

double convert_value_text(std::string_view text) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  size_t end = text.size();
  while (end > 0) {
    char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\f' && c != '\v' && c != '\n' && c != '\r') break;
    --end;
  }
  if (end == 0) return kNaN;
  try {
    // strtod needs a terminated text; the copy also stops at an embedded NUL like the
    // conversion itself would.
    std::string copy(text.substr(0, end));
    char* stop = nullptr;
    errno = 0;
    double value = std::strtod(copy.c_str(), &stop);
    if (stop == copy.c_str() || errno == ERANGE) return kNaN;
    return value;
  } catch (...) {
    return kNaN;  // allocation failure
  }
}
