#include "utils/error.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace utils {

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s != nullptr ? s : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// Go-style escapes for control bytes and bytes that are not UTF-8; the quote and the
// backslash are escaped too when `quoting`.
std::string escape(const std::string& v, bool quoting) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"':
      case '\\':
        if (quoting) out += '\\';
        out += static_cast<char>(c);
        continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    size_t n = c >= 0x80 ? utf8Len(v, i) : 0;
    // C1 controls (U+0080 to U+009F) act on terminals like their 7-bit escape forms.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0;
    if (n == 0 || c1) {  // a control byte or a byte that is not UTF-8
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    out.append(v, i, n);
    i += n - 1;
  }
  return out;
}

}  // namespace

std::string Quote(const std::string& v) { return '"' + escape(v, true) + '"'; }

std::string EscapeControls(const std::string& v) { return escape(v, false); }

std::string Excerpt(const std::string& v, size_t max) {
  if (v.size() <= max) return escape(v, false);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
  return escape(v.substr(0, end), false) + " ... (cut, " + std::to_string(v.size()) + " bytes in all)";
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

}  // namespace utils
