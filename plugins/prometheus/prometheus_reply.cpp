#include "prometheus/prometheus_reply.h"

#include <stdexcept>

// GCC 12 warns falsely (maybe-uninitialized) inside the standard library's regex automaton.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <nlohmann/json.hpp>

#include "common/escape.h"
#include "common/json_document.h"

HostPort split_host_port(const std::string& text) {
  // Compiled once per process, thread-safely.
  static const std::regex kHostPort(R"((.+)\:(\d*))", std::regex::ECMAScript);
  // The regular-expression engine recurses per character: a hostile length would exhaust the
  // stack. No host name and port come near this.
  if (text.size() > kMaxHostLength)
    throw std::length_error("longer than " + std::to_string(kMaxHostLength) + " characters");
  HostPort out;
  std::smatch match;
  if (std::regex_match(text, match, kHostPort)) {
    out.host = match[1].str();
    out.port = std::stoi(match[2].str());  // an empty or too long port throws here
    if (out.port < 1 || out.port > 65535) throw std::out_of_range("port " + match[2].str() + " is not in 1-65535");
  } else {
    out.host = text;
  }
  for (unsigned char c : out.host)
    if (c <= 0x20 || c == 0x7f) throw std::invalid_argument("host holds a blank or a control character");
  return out;
}

std::string reply_value(const std::string& body, bool pushgateway, const std::string& gauge, size_t* holding_groups) {
  // Non-const member and index access insert null for what is absent, so a missing step
  // carries null to the end instead of failing; a step of the wrong kind throws type_error.
  nlohmann::json document = parse_json(body);
  nlohmann::json* result = nullptr;
  if (pushgateway) {
    nlohmann::json& data = document["data"];
    // A Pushgateway lists its groups in no fixed order: with several, the gauge comes from the
    // one group that holds it, so that the value never depends on the order of the listing.
    size_t group = 0;
    if (data.is_array() && data.size() > 1) {
      size_t holding = 0;
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i].is_object() && data[i].contains(gauge) && holding++ == 0) group = i;
      }
      if (holding_groups != nullptr) *holding_groups = holding;
      if (holding != 1) return "";
    }
    nlohmann::json& x = data[group][gauge]["metrics"][0];
    if (x.is_object() && x.contains("value")) result = &x["value"];
  } else {
    nlohmann::json& x = document["data"]["result"][0];
    if (x.is_object() && x.contains("value")) result = &x["value"][1];
  }
  if (result == nullptr || !result->is_string()) return "";
  return result->get<std::string>();
}

std::string reply_excerpt(std::string_view text, size_t max) {
  std::string out = escape_controls(text.substr(0, max));
  if (text.size() > max) out += "...";
  return out;
}
