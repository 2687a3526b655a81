#pragma once

// Reading the JSON replies of the monitoring services.

#include <cstdint>
#include <string>
#include <utility>

// A timestamped point of a reply body: the compact JSON text of the value at value_pointer
// (a number as a number, a text with its quotes, null as null) and the timestamp at
// timestamp_pointer as a signed 64-bit integer (a floating-point number truncated toward
// zero). An empty text and timestamp 0 when the body is not exactly one JSON document (see
// parse_json_document), a pointer is not valid, the value is absent, or the timestamp is absent, not a number or out of
// range.
std::pair<std::string, int64_t> read_point(const std::string& body, const std::string& value_pointer,
                                           const std::string& timestamp_pointer);

// The sample text of a timestamped point read from a reply (value_text, timestamp), where an
// empty text with timestamp 0 stands for a reply without a readable point. A point whose
// timestamp differs from last_timestamp gives its value text and becomes the last one; the
// same point again gives "" (NaN). A reply without a point also gives "", and the last point
// stays the reference, so that a stale point is not taken as new after a failed reply.
std::string fresh_point_text(const std::string& value_text, int64_t timestamp, int64_t& last_timestamp);
