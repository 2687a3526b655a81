#pragma once

// Reading the JSON replies of the monitoring services.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Replies nested deeper than this are not read: serialising a value recurses once per level,
// so a broken or hostile reply (32 MiB of "[") would otherwise exhaust the sampling thread's
// stack. Real replies nest a handful of levels.
inline constexpr int kMaxReplyDepth = 128;

// Parses body strictly as JSON; throws nlohmann::json's parse error for a body that is not
// JSON and std::length_error for one nested deeper than kMaxReplyDepth.
nlohmann::json parse_reply(const std::string& body);

// A timestamp as a signed 64-bit integer: integers by their value, floating-point numbers
// truncated toward zero. Empty when value is not a number or does not fit.
std::optional<int64_t> read_timestamp(const nlohmann::json& value);

// The sample text of a timestamped point read from a reply (value_text, timestamp), where an
// empty text with timestamp 0 stands for a reply without a readable point. A point whose
// timestamp differs from last_timestamp gives its value text and becomes the last one; the
// same point again gives "" (NaN). A reply without a point also gives "", and the last point
// stays the reference, so that a stale point is not taken as new after a failed reply.
std::string fresh_point_text(const std::string& value_text, int64_t timestamp, int64_t& last_timestamp);
