#pragma once
// Points in time as the web service writes them: RFC 3339 texts with their zone offset.
#include <cstdint>
#include <string>

namespace web {

// A point in time with the zone offset it was written with. The zero value is the zero time
// 0001-01-01T00:00:00Z, which stands for "never set".
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 to 999999999
  int32_t offset = 0;        // seconds east of UTC

  static Time Now();  // UTC
  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  // RFC 3339: the fraction of seconds with trailing zeros dropped (none when 0), "Z" for UTC.
  std::string Format() const;
  // Reads an RFC 3339 text; false with `why` set when it is not one.
  static bool Parse(const std::string& text, Time& out, std::string& why);
  bool operator==(const Time&) const = default;
};

}  // namespace web
