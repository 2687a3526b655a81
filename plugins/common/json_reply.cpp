#include "common/json_reply.h"

#include <cmath>
#include <limits>
#include <stdexcept>

nlohmann::json parse_reply(const std::string& body) {
  return nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxReplyDepth) throw std::length_error("reply nested too deeply");
    return true;
  });
}

std::optional<int64_t> read_timestamp(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or beyond it (or NaN) does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string fresh_point_text(const std::string& value_text, int64_t timestamp, int64_t& last_timestamp) {
  if ((value_text.empty() && timestamp == 0) || timestamp == last_timestamp) return "";
  last_timestamp = timestamp;
  return value_text;
}
