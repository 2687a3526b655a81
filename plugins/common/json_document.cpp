#include "common/json_document.h"

#include <stdexcept>

namespace {

// No JSON text holds a NUL byte, but the parser takes one for the end of its input and would
// accept a document followed by a NUL and anything at all: the text is judged by every byte.
void refuse_nul_byte(std::string_view text) {
  size_t at = text.find('\0');
  if (at != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(101, at + 1, "syntax error: a NUL byte is not JSON", nullptr);
  }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  refuse_nul_byte(text);
  return nlohmann::json::parse(text);
}

std::optional<nlohmann::json> parse_json_document(std::string_view text) noexcept {
  try {
    refuse_nul_byte(text);
    using event_t = nlohmann::json::parse_event_t;
    // depth counts the arrays and objects around the one that starts.
    return nlohmann::json::parse(text, [](int depth, event_t event, nlohmann::json&) {
      if ((event == event_t::array_start || event == event_t::object_start) && depth >= kMaxJsonDepth) {
        throw std::length_error("JSON nested too deeply");
      }
      return true;
    });
  } catch (...) {
    return std::nullopt;  // a syntax error, the depth limit or an allocation failure
  }
}
