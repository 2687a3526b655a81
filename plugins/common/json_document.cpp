#include "common/json_document.h"

#include <stdexcept>

std::optional<nlohmann::json> parse_json_document(std::string_view text) noexcept {
  // No JSON text holds a NUL byte, but the parser takes one for the end of its input and would
  // accept a document followed by a NUL and anything at all: the text is judged by every byte.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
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
