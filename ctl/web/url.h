#pragma once
// Web-service addresses: parsing, the checks the login makes on what the user types, and the
// encoding of ids that go into a request path.
#include <string>
#include <string_view>

#include "utils/error.h"

namespace web {

// An absolute https URL taken apart.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 address
  int port = 0;        // the given port, else 443
  std::string target;  // path and query, "/" when empty
  utils::Error err;

  // scheme://host:port, comparable between two URLs.
  std::string Origin() const;
};

// Parses "https://host[:port][/path][?query]". Only https is accepted: the password and the
// token must not travel in clear.
ParsedUrl ParseUrl(const std::string& url);

// The login's check of a web-service address: an optional scheme, a host name or IP address,
// an optional port and an optional path; no query, no fragment.
bool IsValidServer(const std::string& text);

// An ordinary e-mail address: a local part of letters, digits and the usual punctuation,
// "@", and a host name with at least two labels.
bool IsValidEmail(const std::string& text);

// A host name (RFC 1123 labels) or an IPv4 address.
bool IsValidHost(std::string_view host);

// Percent-encodes text as one path segment: everything but letters, digits and "-", "_",
// ".", "~" becomes "%" and two upper-case hexadecimal digits.
std::string PathSegment(std::string_view text);

}  // namespace web
