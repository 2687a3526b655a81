#pragma once

// HTTP GET for the monitoring-service plug-ins, with the HTTP library's defaults (connection
// time-out 300 s, read and write time-outs 5 s) within one overall deadline of 60 s from
// connect to the last byte (request_deadline.h), and no retry. https_get makes a new HTTPS
// client per request (server certificate and host name verified against the system trust
// store; SSL_CERT_FILE is honoured); http_get sends through a plain-HTTP client that its
// caller keeps.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Client;
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::string content_type;  // the "Content-Type" header, "" when absent
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Replies larger than this are not read to the end; the request counts as failed.
inline constexpr size_t kMaxReplyBody = 32u << 20;

// The same for the bytes of a reply besides its body: the status line and header lines (which
// the HTTP library keeps, every one of them), the framing of a chunked body and, over HTTPS,
// the TLS handshake and record framing. Real replies stay far below it.
inline constexpr size_t kMaxReplyOverhead = 512u << 10;

inline constexpr std::chrono::milliseconds kHttpDeadline = std::chrono::seconds(60);

// One GET of path (the request target, query included) to host:port. Empty when no reply
// arrived: connection, TLS, certificate or transfer failure, a body over max_body, more than
// kMaxReplyOverhead bytes besides the body, or no complete reply before the deadline (also
// logged at warning level).
std::optional<HttpReply> https_get(const std::string& host, int port, const std::string& path,
                                   const HttpHeaders& headers, size_t max_body = kMaxReplyBody,
                                   std::chrono::milliseconds deadline = kHttpDeadline);

// One GET of path through client; empty as for https_get. The client's time-outs are set for
// the request.
std::optional<HttpReply> http_get(httplib::Client& client, const std::string& path, const HttpHeaders& headers,
                                  size_t max_body = kMaxReplyBody, std::chrono::milliseconds deadline = kHttpDeadline);

// Percent-encodes text for use as one query value: everything but letters, digits and
// "-", "_", ".", "~" becomes "%" and two upper-case hexadecimal digits.
std::string encode_query_value(std::string_view text);

// True when text holds a control character (below 0x20, or 0x7F): such a text must not go
// into a request header.
bool has_control_characters(std::string_view text);
