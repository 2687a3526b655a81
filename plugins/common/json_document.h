#pragma once

// Strict parsing of JSON that comes from outside (service replies, files): the whole text, by
// its length, must be one JSON document, with nothing behind it but white space.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// The most arrays and objects one inside the other; a document nested deeper is refused as it
// is read. Every level is a value built in memory, and working through a value recurses once
// per level: a broken or hostile document (32 MiB of "[") would otherwise cost gigabytes and
// exhaust the stack of the thread that reads it. Real documents nest a handful of levels.
inline constexpr int kMaxJsonDepth = 128;

// The document the text holds. Throws nlohmann::json::parse_error, as the JSON library does,
// when the text is not exactly one JSON document; a NUL byte, which the library would take for
// the end of the text, is a syntax error at its position like any other stray byte. A document
// nested deeper than kMaxJsonDepth is a parse error as well, at the "[" or "{" that opens too
// deep ("... parse error at byte <n>: nested deeper than 128 arrays and objects"), unless the
// library meets an error of its own before that point, which is then the one raised.
nlohmann::json parse_json(std::string_view text);

// The document the text holds; empty when the text is not exactly one JSON document (a syntax
// error, comments, trailing data, a NUL byte anywhere) or nests deeper than kMaxJsonDepth.
// Never throws.
std::optional<nlohmann::json> parse_json_document(std::string_view text) noexcept;
