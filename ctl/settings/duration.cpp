// Duration text of stage durations: "1m30s", "1.5h", "-250ms", "0".
#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace settings {

namespace {

// Magnitudes up to kLimit are accepted while parsing so that the most negative duration, -2^63 ns,
// can be read; a positive result must stay at or below kLimit - 1.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  const char* name;
  uint64_t ns;
};
// A unit is found only by an exact, case-sensitive match of the whole letter run. Both micro sign
// encodings map to microseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads an optional sign and then one or more number-unit pairs, and sums them in nanoseconds. For
// example, "1m30s" gives 60e9 + 30e9 = 90e9. On failure it returns false with a "time: ..." text
// and leaves out unchanged.
bool ParseDuration(const std::string& text, std::chrono::nanoseconds& out, std::string& error) {
  auto invalid = [&](const char* why) {
    error = std::string("time: ") + why + " \"" + text + "\"";
    return false;
  };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  // Only a bare "0", "+0" or "-0" may omit the unit; "00" or "0.0" still needs one.
  if (text.compare(i, std::string::npos, "0") == 0) {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  // An empty text or a lone sign is rejected.
  if (i == text.size()) return invalid("invalid duration");
  uint64_t total = 0;
  while (i < text.size()) {
    if (!(text[i] == '.' || isDigit(text[i]))) return invalid("invalid duration");
    // Whole part.
    uint64_t v = 0;
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) {
      // The check runs before the multiplication, so v cannot wrap.
      if (v > kLimit / 10) return invalid("invalid duration");
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kLimit) return invalid("invalid duration");
      ++i;
    }
    bool pre = i != start;
    // Fraction: digits past what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t fstart = i;
      bool overflow = false;
      while (i < text.size() && isDigit(text[i])) {
        if (!overflow) {
          // Once the fraction overflows, later digits are still consumed but ignored, and scale
          // stops growing, so f / scale keeps the precision that could be held.
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(text[i] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++i;
      }
      post = i != fstart;
    }
    // A lone "." is rejected, but ".5s" and "5.s" both parse.
    if (!pre && !post) return invalid("invalid duration");
    // Unit: everything up to the next number.
    size_t ustart = i;
    while (i < text.size() && !(text[i] == '.' || isDigit(text[i]))) ++i;
    if (i == ustart) return invalid("missing unit in duration");
    std::string unit = text.substr(ustart, i - ustart);
    uint64_t unitNs = 0;
    for (const auto& u : kUnits) {
      if (unit == u.name) unitNs = u.ns;
    }
    if (unitNs == 0) {
      error = "time: unknown unit \"" + unit + "\" in duration \"" + text + "\"";
      return false;
    }
    // Checks that v * unitNs cannot exceed 2^63 before multiplying.
    if (v > kLimit / unitNs) return invalid("invalid duration");
    v *= unitNs;
    if (f > 0) {
      // The fraction adds f * unitNs / scale, truncated. For "1.5h": v = 3600e9, f = 5, scale =
      // 10, so it adds 1800e9, giving 5400e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unitNs) / scale));
      if (v > kLimit) return invalid("invalid duration");
    }
    total += v;
    if (total > kLimit) return invalid("invalid duration");
  }
  if (neg) {
    // A magnitude of exactly 2^63 cannot be negated as an int64_t, so it is mapped to INT64_MIN
    // directly.
    out = std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
    return true;
  }
  if (total > kLimit - 1) return invalid("invalid duration");
  out = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return true;
}

namespace {

// Prepends the fraction of v / 10^prec (trailing zeros dropped, no point when it is zero) and
// returns the whole part.
uint64_t prependFraction(std::string& buf, uint64_t v, int prec) {
  // Digits are taken from the least significant end. print turns on at the first nonzero digit, so
  // trailing zeros are dropped. For example, v = 1500000 with prec = 6 yields ".5" and returns 1.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& buf, uint64_t v) { buf.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool neg = count < 0;
  // Two's-complement negation done in unsigned arithmetic, so INT64_MIN's magnitude 2^63 is
  // representable.
  uint64_t u = neg ? (~static_cast<uint64_t>(count) + 1) : static_cast<uint64_t>(count);
  std::string buf;
  // Below one second, a single unit is used: ns, µs or ms, with a decimal fraction.
  if (u < 1000000000ULL) {
    // Zero is written as "0s", whereas the parser also accepts a bare "0".
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      buf = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      buf = "\xC2\xB5s";
    } else {
      prec = 6;
      buf = "ms";
    }
    u = prependFraction(buf, u, prec);
    prependInt(buf, u);
  } else {
    // From one second up, the text is built right to left as h, m, s. For example, 90e9 gives
    // "30s", then "1m30s". 3600e9 gives "1h0m0s", because zero minutes and seconds are kept once a
    // larger unit follows.
    buf = "s";
    u = prependFraction(buf, u, 9);
    prependInt(buf, u % 60);
    u /= 60;
    // Letters are inserted as characters (here and below): GCC 12 warns falsely (-Wrestrict)
    // on inserting a one-letter literal at the front.
    if (u > 0) {
      buf.insert(0, 1, 'm');
      prependInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(0, 1, 'h');
        prependInt(buf, u);
      }
    }
  }
  if (neg) buf.insert(0, 1, '-');
  return buf;
}

}  // namespace settings
