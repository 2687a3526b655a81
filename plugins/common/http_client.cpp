#include "common/http_client.h"

#include <httplib.h>

namespace {

// The GET of both kinds of client: the body is collected up to max_body.
template <typename Client>
std::optional<HttpReply> get_with_limit(Client& client, const std::string& path, const HttpHeaders& headers,
                                        size_t max_body) {
  httplib::Headers request_headers;
  for (const auto& [name, value] : headers) request_headers.emplace(name, value);

  std::string body;
  bool too_large = false;
  auto result = client.Get(path, request_headers, [&](const char* data, size_t length) {
    if (body.size() + length > max_body) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (!result || too_large) return std::nullopt;
  return HttpReply{result->status, std::move(body), result->get_header_value("Content-Type")};
}

}  // namespace

std::optional<HttpReply> https_get(const std::string& host, int port, const std::string& path,
                                   const HttpHeaders& headers, size_t max_body) {
  httplib::SSLClient client(host, port);
  return get_with_limit(client, path, headers, max_body);
}

std::optional<HttpReply> http_get(httplib::Client& client, const std::string& path, const HttpHeaders& headers,
                                  size_t max_body) {
  return get_with_limit(client, path, headers, max_body);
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
