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

// The offset of the "[" or "{" that opens a level deeper than kMaxJsonDepth; npos when none
// does. Outside strings every "[" and "{" opens a level and every "]" and "}" closes one; up to
// the first syntax error, where the parser stops, that is the parser's own count. One pass
// without building anything, so that a text of nothing but "[" costs no more than this.
size_t too_deep_at(std::string_view text) {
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
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Reads a text that opens a level too deep for its structure alone, building nothing: the
// parser's own error where it meets one before that level, else the depth error at that level.
class DepthRefusal final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthRefusal(size_t too_deep) : too_deep_(too_deep) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Raised with the class the parser raises it with: a syntax error, or a number beyond a double.
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) override {
    if (const auto* overflow = dynamic_cast<const nlohmann::json::out_of_range*>(&e)) throw *overflow;
    throw dynamic_cast<const nlohmann::json::parse_error&>(e);
  }

  [[noreturn]] void refuse() const {
    throw nlohmann::json::parse_error::create(
        101, too_deep_ + 1, "nested deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects", nullptr);
  }

 private:
  bool open() {
    if (++depth_ > kMaxJsonDepth) refuse();
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t too_deep_;
  int depth_ = 0;
};

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  refuse_nul_byte(text);
  size_t too_deep = too_deep_at(text);
  if (too_deep == std::string_view::npos) return nlohmann::json::parse(text);
  DepthRefusal refusal(too_deep);
  nlohmann::json::sax_parse(text, &refusal);
  refusal.refuse();  // not reached: the parser stops at an error or at that level
}

std::optional<nlohmann::json> parse_json_document(std::string_view text) noexcept {
  try {
    return parse_json(text);
  } catch (...) {
    return std::nullopt;  // a syntax error, the depth limit or an allocation failure
  }
}
