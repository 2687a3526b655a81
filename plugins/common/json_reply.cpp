/*
 * Reads a timestamped value out of a service's JSON reply and drops repeated points. read_point
 * parses the body strictly, finds both parts by JSON pointer and turns every failure into the pair
 * ("", 0). fresh_point_text compares the timestamp with one the caller keeps from sample to
 * sample.
 */
#include "common/json_reply.h"

#include <cmath>
#include <limits>
#include <optional>

#include "common/json_document.h"

namespace {

// A timestamp as a signed 64-bit integer; empty when value is not a number or does not fit.
std::optional<int64_t> read_timestamp(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    // For example 2^63 read as unsigned is above INT64_MAX and is refused rather than wrapped to a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or beyond it (or NaN) does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // Truncation goes toward zero: 12.9 gives 12, -1.9 gives -1.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, int64_t> read_point(const std::string& body, const std::string& value_pointer,
                                           const std::string& timestamp_pointer) {
  auto document = parse_json_document(body);
  if (!document) return {"", 0};
  try {
    nlohmann::json::json_pointer value_at(value_pointer);
    // A missing value is checked for here; a missing timestamp makes at() throw out_of_range, and
    // a malformed pointer throws when it is built, both caught below with the same ("", 0).
    if (!document->contains(value_at)) return {"", 0};
    std::string value_text = document->at(value_at).dump();
    auto timestamp = read_timestamp(document->at(nlohmann::json::json_pointer(timestamp_pointer)));
    if (!timestamp) return {"", 0};
    return {value_text, *timestamp};
  } catch (const std::exception&) {
    return {"", 0};
  }
}

std::string fresh_point_text(const std::string& value_text, int64_t timestamp, int64_t& last_timestamp) {
  // Only an empty text together with timestamp 0 means no point; a point that repeats the last
  // timestamp gives "" and leaves last_timestamp as it was.
  if ((value_text.empty() && timestamp == 0) || timestamp == last_timestamp) return "";
  last_timestamp = timestamp;
  return value_text;
}
