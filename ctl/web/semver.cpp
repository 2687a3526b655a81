/*
 * Parses "v"-prefixed semantic versions into decimal strings for major, minor and patch plus a
 * kept pre-release part. A missing minor or patch becomes "0", and build metadata is checked but
 * dropped. Canonical rebuilds the text from the parts; Compare orders two versions by those parts.
 * Numbers stay strings and are compared by length first, so values of any size compare without
 * overflow.
 */
#include "web/semver.h"

#include <string_view>
#include <vector>

namespace web::semver {

namespace {

struct Parsed {
  std::string major, minor, patch, prerelease;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A decimal number without leading zeros at the start of v.
bool takeNumber(std::string_view& v, std::string& out) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  // "0" and "10" pass; "01" and an empty run fail.
  if (i == 0 || (i > 1 && v[0] == '0')) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when `numbers`.
bool validIdentifiers(std::string_view s, bool numbers) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool allDigits = true;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
      allDigits = allDigits && isDigit(c);
    }
    // Only pre-release identifiers are barred from leading zeros; build identifiers such as "001"
    // pass.
    if (numbers && allDigits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool parse(const std::string& text, Parsed& p) {
  std::string_view v = text;
  // The leading "v" is required: "1.2.3" is not a version here.
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!takeNumber(v, p.major)) return false;
  // The missing parts are made from a character: GCC 12 warns falsely (-Wrestrict) on
  // assigning a one-letter literal inlined here.
  if (v.empty()) {
    // "v1" parses as 1.0.0 and "v1.2" as 1.2.0; a pre-release needs all three numbers.
    p.minor = p.patch = std::string(1, '0');
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!takeNumber(v, p.minor)) return false;
  if (v.empty()) {
    p.patch = std::string(1, '0');
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!takeNumber(v, p.patch)) return false;
  if (!v.empty() && v[0] == '-') {
    // The pre-release part runs up to a "+". "v1.2.3-rc.1+build.5" keeps "-rc.1" and validates
    // then drops "build.5".
    size_t end = v.find('+');
    std::string_view pre = v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (!validIdentifiers(pre, true)) return false;
    p.prerelease = "-" + std::string(pre);
    v.remove_prefix(1 + pre.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!validIdentifiers(v.substr(1), false)) return false;
    v = {};
  }
  // Anything left over, such as "v1.2.3x", makes the version invalid.
  return v.empty();
}

int compareNumbers(const std::string& a, const std::string& b) {
  // No leading zeros means a longer number is larger, so "10" ranks above "9"; equal lengths
  // compare as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::vector<std::string_view> identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Pre-release precedence: none ranks above any; identifiers compare in turn, numbers
// numerically and below words; a shorter list that is a prefix ranks below.
int comparePrerelease(const std::string& a, const std::string& b) {
  // Example ordering: "-alpha" < "-alpha.1" < "-alpha.beta" < "-beta" < "-beta.2" < "-beta.11" <
  // no pre-release.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string_view> x = identifiers(std::string_view(a).substr(1));
  std::vector<std::string_view> y = identifiers(std::string_view(b).substr(1));
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = allDigits(x[i]), yn = allDigits(y[i]);
    if (xn && yn) {
      if (int c = compareNumbers(std::string(x[i]), std::string(y[i]))) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

std::string Canonical(const std::string& v) {
  Parsed p;
  if (!parse(v, p)) return "";
  // "v1.2+meta" gives "v1.2.0"; "1.2.0" gives "".
  return "v" + p.major + "." + p.minor + "." + p.patch + p.prerelease;
}

int Compare(const std::string& a, const std::string& b) {
  Parsed x, y;
  const bool xv = parse(a, x), yv = parse(b, y);
  // An invalid version ranks below a valid one, and two invalid versions compare equal, whatever
  // their text.
  if (!xv || !yv) return xv == yv ? 0 : (xv ? 1 : -1);
  if (int c = compareNumbers(x.major, y.major)) return c;
  if (int c = compareNumbers(x.minor, y.minor)) return c;
  if (int c = compareNumbers(x.patch, y.patch)) return c;
  return comparePrerelease(x.prerelease, y.prerelease);
}

}  // namespace web::semver
