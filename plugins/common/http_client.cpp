#include "common/http_client.h"

#include <algorithm>

#include <httplib.h>

#include "common/request_deadline.h"
#include "sdk/engine.h"

namespace {

// The HTTP library's defaults, on which the plug-ins rely; they apply within the deadline.
constexpr std::chrono::milliseconds kConnectionTimeout = std::chrono::seconds(300);
constexpr std::chrono::milliseconds kReadWriteTimeout = std::chrono::seconds(5);

// The GET of both kinds of client: the body is collected up to max_body, the rest of the reply
// (its head, the framing of the body) up to kMaxReplyOverhead, and the whole exchange ends
// when the deadline passes.
template <typename Client>
std::optional<HttpReply> get_with_limit(Client& client, const std::string& path, const HttpHeaders& headers,
                                        size_t max_body, std::chrono::milliseconds deadline) {
  auto start = std::chrono::steady_clock::now();
  RequestDeadline watch(deadline, kMaxReplyOverhead);
  client.set_connection_timeout(std::min(kConnectionTimeout, deadline));
  client.set_read_timeout(std::min(kReadWriteTimeout, deadline));
  client.set_write_timeout(std::min(kReadWriteTimeout, deadline));
  client.set_socket_options([&watch](socket_t sock) { watch.watch_socket(sock); });

  httplib::Headers request_headers;
  for (const auto& [name, value] : headers) request_headers.emplace(name, value);

  std::string body;
  bool too_large = false;
  auto result = client.Get(path, request_headers, [&](const char* data, size_t length) {
    watch.add_body_bytes(length);
    if (body.size() + length > max_body) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // The client may be used again (a kept client): it must not call back into this watch.
  client.set_socket_options(nullptr);
  // Past the deadline the outcome is the same whichever bound ended the request first: the
  // watch, or a connect or read time-out cut to the deadline.
  if (watch.expired() || std::chrono::steady_clock::now() - start >= deadline) {
    logger->warn("HTTP GET {}: no complete reply within {} ms, taken as unreachable", path, deadline.count());
    return std::nullopt;
  }
  // A head over the bound counts as failed like a body over it, also when the reply came
  // complete before the watch could end it.
  if (!result || too_large || watch.overhead_exceeded()) return std::nullopt;
  return HttpReply{result->status, std::move(body), result->get_header_value("Content-Type")};
}

}  // namespace

std::optional<HttpReply> https_get(const std::string& host, int port, const std::string& path,
                                   const HttpHeaders& headers, size_t max_body, std::chrono::milliseconds deadline) {
  httplib::SSLClient client(host, port);
  return get_with_limit(client, path, headers, max_body, deadline);
}

std::optional<HttpReply> http_get(httplib::Client& client, const std::string& path, const HttpHeaders& headers,
                                  size_t max_body, std::chrono::milliseconds deadline) {
  return get_with_limit(client, path, headers, max_body, deadline);
}

std::string encode_query_value(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
