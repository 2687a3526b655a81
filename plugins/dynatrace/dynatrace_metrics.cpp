#include "dynatrace/dynatrace_metrics.h"

#include "common/http_client.h"
#include "common/json_reply.h"
#include "common/value_text.h"

namespace {

const char* const kInvalidFieldFormat =
    "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", \"normalize_by\", \"api_token\", "
    "\"query\", \"json_path\", \"server_id\".";

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One DNS label: letters, digits and inner hyphens, at most 63 characters. The host is made
// from it, so a dot, a colon or a slash could otherwise name another host or port.
bool is_dns_label(const std::string& text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

// A query string given by the user ("name=value&name=value"): its "&" and the first "=" of
// each part keep their meaning, every other character is sent as the text it is.
std::string encode_query_string(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('&', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = part.find('=');
    out += encode_query_value(part.substr(0, equals));
    if (equals != std::string::npos) out += '=' + encode_query_value(part.substr(equals + 1));
    if (end == std::string::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// One path segment: encoded like a query value (a "/", "?", "#" or "%" included), and a
// segment of dots alone wholly, so that it cannot step out of the path.
std::string encode_path_segment(const std::string& text) {
  if (!text.empty() && text.find_first_not_of('.') == std::string::npos) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return encode_query_value(text);
}

// The timeseries identifier is a path segment; what follows its first "?" is a query string.
std::string timeseries_target(const std::string& query) {
  size_t mark = query.find('?');
  if (mark == std::string::npos) return encode_path_segment(query);
  return encode_path_segment(query.substr(0, mark)) + "?" + encode_query_string(query.substr(mark + 1));
}

}  // namespace

DynatracePlugin::DynatracePlugin(std::string domain_suffix, int port)
    : ConfiguredMetricsPlugin<DynatraceMetricRecord>({"dynatrace", kSource, kKindLine, kInvalidFieldFormat}),
      domain_suffix_(std::move(domain_suffix)),
      port_(port) {}

DynatracePlugin::~DynatracePlugin() = default;

bool DynatracePlugin::set_own_field(DynatraceMetric& record, const std::string& field, const std::string& value) {
  const std::string& name = record.name;
  if (field == "json_path") {
    record.json_path = value;
  } else if (field == "type") {
    record.type = value;  // checked by sampling
  } else if (field == "query") {
    if (value.empty()) plugin_error("metric " + name + ": query not specified");
    record.query = value;
  } else if (field == "server_id") {
    if (value.empty()) plugin_error("metric " + name + ": server_id not specified");
    if (!is_dns_label(value)) plugin_error("metric " + name + ": server_id must be a single DNS label");
    record.server_id = value;
  } else if (field == "api_token") {
    if (value.empty()) plugin_error("metric " + name + ": api_token name not specified");
    // The token goes into a request header: a CR or LF in it would add headers of its own.
    if (has_control_characters(value)) plugin_error("metric " + name + ": api_token contains control characters");
    record.api_token = value;
  } else {
    return false;
  }
  return true;
}

std::pair<std::string, int64_t> DynatracePlugin::get_target_metric(const DynatraceMetric& record) const {
  std::string path = record.type == "timeseries-api-v1" ? "/api/v1/timeseries/" + timeseries_target(record.query)
                                                        : "/api/v2/metrics/query?" + encode_query_string(record.query);
  auto reply = https_get(record.server_id + domain_suffix_, port_, path,
                         {{"accept", "application/json"}, {"Authorization", "Api-Token " + record.api_token}});
  if (!reply || reply->status != 200) plugin_error("DynatracePlugin: metric host unreachable (url: " + path + ")");

  return read_point(reply->body, record.json_path + "/values/0", record.json_path + "/timestamps/0");
}

void DynatracePlugin::sample_metric(MetricsPluginData* data, DynatraceMetric& record, int) {
  if (record.query.empty() || record.api_token.empty() || record.server_id.empty() ||
      (record.type != "metric-api-v2" && record.type != "timeseries-api-v1"))
    throw RuntimeException("Invalid parameter(s) for metric: " + record.name);

  auto [value_text, timestamp] = get_target_metric(record);
  data->report_value(record, convert_value_text(fresh_point_text(value_text, timestamp, record.last_timestamp)));
}

extern "C" MetricsPlugin* create_object() { return new DynatracePlugin(); }
