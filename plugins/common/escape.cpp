/*
 * Copies the text byte by byte into a new string, putting an escape in place of each control byte,
 * the backslash and, when asked, the double quote.
 */
#include "common/escape.h"

std::string escape_controls(std::string_view text, bool quote_marks) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // Read as unsigned so that bytes from 0x80 up stay above 0x7f and are kept as they are.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"':
        if (quote_marks) out += '\\';
        out += '"';
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}
