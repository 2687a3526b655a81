#include "common/json_document.h"

#include <string>

namespace {

// No JSON text holds a NUL byte, but the parser takes one for the end of its input and would
// accept a document followed by a NUL and anything at all: the text is judged by every byte.
void refuse_nul_byte(std::string_view text) {
  size_t at = text.find('\0');
  if (at != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(101, at + 1, "syntax error: a NUL byte is not JSON", nullptr);
  }
}

// Refused before the parser builds anything: a text of nothing but "[" costs no more than this
// pass. Outside strings every "[" and "{" opens a level and every "]" and "}" closes one; up to
// the first syntax error, where the parser stops, that is the parser's own count, so a text
// that passes is never nested deeper while it is parsed. (The parser's callback could count
// as well, but building through it takes several times as long.)
void refuse_deep_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw nlohmann::json::parse_error::create(
            101, i + 1, "nested deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects", nullptr);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  refuse_nul_byte(text);
  refuse_deep_nesting(text);
  return nlohmann::json::parse(text);
}

std::optional<nlohmann::json> parse_json_document(std::string_view text) noexcept {
  try {
    return parse_json(text);
  } catch (...) {
    return std::nullopt;  // a syntax error, the depth limit or an allocation failure
  }
}
