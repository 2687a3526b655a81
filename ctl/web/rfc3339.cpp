/*
 * Converts between Time values and RFC 3339 text with day-count conversions on the proleptic
 * Gregorian calendar. Floor division makes instants before 1970 split into a day and a
 * non-negative second of that day. Parse checks fixed-position date and time fields, then an
 * optional fraction and a required zone, and stores UTC seconds along with the written offset.
 * Format adds the offset back to print the local wall-clock time followed by that offset.
 */
#include "web/rfc3339.h"

#include <chrono>
#include <cstdio>

namespace web {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and a leap
  // day falls last. An era is 400 years of 146097 days. Worked example for 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Inverse of daysFromCivil, with the same March-based year and 400-year eras. z=0 gives
  // doe=135080, yoe=369, doy=306, mp=10, so m=1, d=1 and y=1969+1=1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years; 1900 is not. `m` must be 1 to 12.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Rounds toward minus infinity: floorDiv(-1, 86400) is -1 where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  t.unix = floorDiv(ns, 1000000000);
  // A clock 1 ns before the epoch gives unix -1 and nanos 999999999, so nanos stays non-negative.
  t.nanos = static_cast<int32_t>(ns - t.unix * 1000000000);
  t.offset = 0;
  return t;
}

std::string Time::Format() const {
  const int64_t local = unix + offset;
  // unix 0 with offset 3600 formats as "1970-01-01T01:00:00+01:00".
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = text;
  if (nanos != 0) {
    std::snprintf(text, sizeof text, ".%09d", nanos);
    std::string frac = text;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int32_t a = offset < 0 ? -offset : offset;
    // An offset of -19800 prints "-05:30". Seconds within the offset are not written.
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += text;
  }
  return out;
}

bool Time::Parse(const std::string& s, Time& out, std::string& why) {
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  why = "not an RFC 3339 time";
  int64_t y, mo, d, h, mi, se;
  // The size check of 20 makes s[19] safe below and leaves room for at least a "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return false;
  }
  // Leap seconds ("60") are rejected, and the day is checked against its month: 2023-02-29 fails,
  // 2024-02-29 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59) {
    why = "time value out of range";
    return false;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // At most nine fraction digits are allowed. "05.123Z" gives nanos 123000000.
      if (pos - start >= 9) return false;
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return false;
    if (oh > 23 || om > 59) {
      why = "time zone offset out of range";
      return false;
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // Subtracting the offset yields UTC: "T10:00:00+02:00" is stored as 08:00 UTC, with +02:00 kept
  // for Format.
  out.unix =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  out.nanos = nanos;
  out.offset = offset;
  return true;
}

}  // namespace web
