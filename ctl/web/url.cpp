/*
 * Splits a URL into scheme, authority and the rest, and the public checks share that split.
 * ParseUrl requires a scheme, accepts only https, and fills in port 443 and target "/" when they
 * are absent. IsValidServer also accepts a missing scheme but refuses a query or fragment.
 * IsValidHost checks dot-separated labels or an IPv4 address, and IsValidEmail reuses it for the
 * domain. PathSegment percent-encodes one path segment.
 */
#include "web/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "utils/text.h"

namespace web {

namespace {

bool isIPv4(std::string_view host) {
  in_addr a;
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

bool isIPv6(std::string_view host) {
  in6_addr a;
  return inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

// A port of 1 to 65535 in decimal; 0 when the text is not one.
int parsePort(std::string_view text) {
  // Six or more digits cannot be a port, and the length cap also keeps port * 10 far from int
  // overflow; "65536" passes the digit loop but fails the range test.
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

// Scheme (without "://"), authority and the rest ("" or starting with "/" or "?") of a URL
// whose scheme may be missing.
struct Parts {
  std::string scheme;
  std::string host;
  std::string portText;
  bool hasPort = false;
  std::string rest;
  bool ok = false;
};

Parts split(const std::string& url) {
  Parts p;
  std::string_view s = url;
  // Without "://", the whole text is authority plus rest and the scheme stays "". ParseUrl refuses
  // that, while IsValidServer allows it.
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = s.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return p;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return p;
    }
    p.scheme = utils::ToLower(std::string(scheme));
    s.remove_prefix(sep + 3);
  }
  size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  p.rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  if (authority.find('@') != std::string_view::npos) return p;  // no user information
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return p;
    // For "[::1]:8443" the host becomes "::1" and the port text "8443"; anything but ":" right
    // after "]" is refused.
    p.host = std::string(authority.substr(1, close - 1));
    if (!isIPv6(p.host)) return p;
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return p;
      p.hasPort = true;
      p.portText = std::string(authority.substr(1));
    }
  } else {
    // The last colon separates the port: "example.com:8080" gives host "example.com" and port text
    // "8080". A trailing "host:" leaves an empty port text, which parsePort rejects.
    size_t colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      p.hasPort = true;
      p.portText = std::string(authority.substr(colon + 1));
    }
    if (!IsValidHost(p.host)) return p;
  }
  if (p.hasPort && parsePort(p.portText) == 0) return p;
  // The rest begins at the first "/", "?" or "#", so a fragment anywhere in it is refused.
  if (p.rest.find('#') != std::string::npos) return p;
  // Spaces, control characters and DEL in the path or query make the URL invalid.
  for (unsigned char c : p.rest) {
    if (c <= 0x20 || c == 0x7f) return p;
  }
  p.ok = true;
  return p;
}

}  // namespace

std::string ParsedUrl::Origin() const {
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ParsedUrl ParseUrl(const std::string& url) {
  ParsedUrl out;
  Parts p = split(url);
  if (!p.ok || p.scheme.empty()) {
    out.err = utils::Error::Format("%s is not a valid web service URL", utils::Quote(url).c_str());
    return out;
  }
  if (p.scheme != "https") {
    out.err = utils::Error::Format("%s: the web service is reached over https only", utils::Quote(url).c_str());
    return out;
  }
  out.scheme = p.scheme;
  // The host is lowered so that Origin compares equal whatever case the user typed.
  out.host = utils::ToLower(p.host);
  out.port = p.hasPort ? parsePort(p.portText) : 443;
  out.target = p.rest.empty() ? "/" : p.rest;
  if (out.target[0] == '?') out.target = "/" + out.target;
  return out;
}

bool IsValidServer(const std::string& text) {
  if (text.empty() || text.size() > 2048) return false;
  // The endpoints' paths are appended to the address: a query or fragment would swallow them.
  const Parts p = split(text);
  return p.ok && p.rest.find_first_of("?#") == std::string::npos;
}

bool IsValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (isIPv4(host)) return true;
  // A single trailing dot of a fully qualified name is dropped before the labels are checked;
  // "a..b" still fails on its empty label.
  if (host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsValidEmail(const std::string& text) {
  if (text.size() > 254) return false;
  size_t at = text.rfind('@');
  // The last "@" splits the address, and the local part is limited to 64 bytes. An earlier "@"
  // stays in the local part and fails the character check.
  if (at == std::string::npos || at == 0 || at > 64) return false;
  std::string_view local = std::string_view(text).substr(0, at);
  std::string_view domain = std::string_view(text).substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  static const std::string_view kSpecial = "!#$%&'*+/=?^_`{|}~.-";
  for (char c : local) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kSpecial.find(c) == std::string_view::npos) return false;
  }
  // The domain needs at least one dot and must not be a bare IPv4 address.
  return domain.find('.') != std::string_view::npos && !isIPv4(domain) && IsValidHost(domain);
}

std::string PathSegment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // "." and ".." would move up the path instead of naming something.
  const bool dots = text == "." || text == "..";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // "." stays literal except when the whole text is "." or "..", so ".." becomes "%2E%2E".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace web
