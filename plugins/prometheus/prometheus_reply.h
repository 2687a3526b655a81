#pragma once

// What the Prometheus plug-in makes of texts, kept apart from its requests: the split of a
// "host" value into host and port, the walk of a reply to its value, and the quoting of reply
// text in messages.

#include <cstddef>
#include <string>
#include <string_view>

struct HostPort {
  std::string host;
  int port = 80;
};

// "<host>:<digits>" splits at the last colon (so "a:b:9090" is host "a:b", port 9090); any
// other text is a host on port 80. Throws a standard exception for an empty or out-of-range
// port ("name:" or "name:70000") and for a host with blanks or control characters, which
// would end up in the request's Host header.
// A text longer than kMaxHostLength throws as well.
inline constexpr size_t kMaxHostLength = 1024;
HostPort split_host_port(const std::string& text);

// The value text of a reply body, or "" when the walk finds no text there.
//   pushgateway: data[i][gauge].metrics[0].value, where i is 0 when "data" is not an array of
//                several groups; of several, i is the one group (an object) that has a member
//                named gauge. When none or several have one there is no result, and their
//                count is stored in *holding_groups (when given).
//   promql:      data.result[0].value[1]
// An absent member or index (or a null met on the way) is no result. A body that is not JSON
// (parse_json: nested too deeply, too), or a member looked up in anything but an object or an
// index in anything but an array, throws the JSON library's exception.
std::string reply_value(const std::string& body, bool pushgateway, const std::string& gauge,
                        size_t* holding_groups = nullptr);

// Reply text made safe to put into a message or log line: control characters and "\" are
// escaped (\n, \r, \t, \\, \xHH) and the text is cut after max bytes, marked by "...".
inline constexpr size_t kReplyExcerptLength = 1024;
std::string reply_excerpt(std::string_view text, size_t max = kReplyExcerptLength);
