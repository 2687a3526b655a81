#include "newrelic/newrelic_reply.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/json_document.h"

namespace {

using nlohmann::json;

const json kNull;

// One step of the way to a place: a member of an object or element 0 of an array. Null (and
// what is absent) leads to null; a value of another type ends the walk (empty result).
std::optional<const json*> member(const json& value, const char* name) {
  if (value.is_null()) return &kNull;
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  return found == value.end() ? &kNull : &*found;
}

std::optional<const json*> first_element(const json& value) {
  if (value.is_null()) return &kNull;
  if (!value.is_array()) return std::nullopt;
  return value.empty() ? &kNull : &value[0];
}

// Follows the member names, then takes element 0 of "results".
std::optional<const json*> place(const json& document, std::initializer_list<const char*> members) {
  const json* at = &document;
  for (const char* name : members) {
    auto next = member(*at, name);
    if (!next) return std::nullopt;
    at = *next;
  }
  return first_element(*at);
}

void visit(const json& value, std::string& text) {
  // null, {} and [] are all "empty"; a scalar never is.
  if (!value.empty()) text = value.dump();
}

void visit_place(const json& value, std::string& text) {
  if (value.is_structured()) {
    for (const auto& entry : value) visit(entry, text);
  } else {
    visit(value, text);
  }
}

}  // namespace

std::string newrelic_value_text(const std::string& body) {
  std::string text;
  const auto document = parse_json_document(body);
  if (!document) return text;
  try {
    for (auto members : {std::initializer_list<const char*>{"total", "results"},
                         std::initializer_list<const char*>{"current", "total", "results"},
                         std::initializer_list<const char*>{"results"}}) {
      auto value = place(*document, members);
      if (!value) break;
      visit_place(**value, text);
    }
  } catch (const std::exception&) {
    // A value that cannot be written back: the text found so far.
  }
  return text;
}
