/*
 * Plug-in for metrics read from Datadog's query API over HTTPS. Each record holds a query, an API
 * key, an application key, a json_path and an update_interval. set_own_field checks those fields
 * as the configuration gives them, and sample_metric refuses a record that still lacks one.
 * get_target_metric asks for the points of the last interval and reads one timestamped point at
 * json_path. fresh_point_text then turns a point that was already reported into NaN, keyed by the
 * record's last_timestamp.
 */
#include "datadog/datadog_metrics.h"

#include <chrono>
#include <stdexcept>

#include "common/http_client.h"
#include "common/json_reply.h"
#include "common/value_text.h"

namespace {

const char* const kInvalidFieldFormat =
    "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", \"normalize_by\", \"api_key\", "
    "\"query\", \"json_path\", \"app_key\".";

// The window length: leading blanks, optional sign, decimal digits; a 32-bit int.
int window_seconds(const std::string& text) { return std::stoi(text); }

}  // namespace

DatadogPlugin::DatadogPlugin(std::string host, int port)
    : ConfiguredMetricsPlugin<DatadogMetricRecord>({"datadog", kSource, kKindLine, kInvalidFieldFormat}),
      host_(std::move(host)),
      port_(port) {}

DatadogPlugin::~DatadogPlugin() = default;

bool DatadogPlugin::set_own_field(DatadogMetric& record, const std::string& field, const std::string& value) {
  const std::string& name = record.name;
  if (field == "json_path") {
    record.json_path = value;
  } else if (field == "query") {
    if (value.empty()) plugin_error("metric " + name + ": query not specified");
    record.query = value;
  } else if (field == "app_key") {
    if (value.empty()) plugin_error("metric " + name + ": app_key not specified");
    // A key goes into a request header: a CR or LF in it would add headers of its own.
    if (has_control_characters(value)) plugin_error("metric " + name + ": app_key contains control characters");
    record.app_key = value;
  } else if (field == "api_key") {
    if (value.empty()) plugin_error("metric " + name + ": api_key name not specified");
    if (has_control_characters(value)) plugin_error("metric " + name + ": api_key contains control characters");
    record.api_key = value;
  } else if (field == "update_interval") {
    if (value.empty()) plugin_error("metric " + name + ": update_interval name not specified");
    // Checked now rather than failing at every sample.
    try {
      // Only the parse is wanted: std::stoi throws invalid_argument when there are no digits
      // ("abc") and out_of_range beyond int ("9999999999").
      window_seconds(value);
    } catch (const std::exception&) {
      plugin_error("metric " + name + ": update_interval is not a number of seconds: " + value);
    }
    // The text is stored, not the number; get_target_metric parses it again at every sample.
    record.update_interval = value;
  } else {
    // Not one of this plug-in's fields: the base class logs it as invalid.
    return false;
  }
  return true;
}

std::pair<std::string, int64_t> DatadogPlugin::get_target_metric(const DatadogMetric& record) const {
  // Whole seconds since the epoch. The window is from now minus the interval up to now, so now
  // 1000 with update_interval "60" gives from=940&to=1000.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t from = now - window_seconds(record.update_interval);
  // The query is sent as one query value, so "&", "#" or "%" in it reach the service unchanged.
  std::string path = "/api/v1/query?from=" + std::to_string(from) + "&to=" + std::to_string(now) +
                     "&query=" + encode_query_value(record.query);

  auto reply = https_get(
      host_, port_, path,
      {{"Content-Type", "application/json"}, {"DD-API-KEY", record.api_key}, {"DD-APPLICATION-KEY", record.app_key}});
  // A status other than 200 counts as unreachable, just like no reply. The logged path holds the
  // query, while the keys travel only in headers.
  if (!reply || reply->status != 200) plugin_error("DatadogPlugin: metric host unreachable (url: " + path + ")");

  // The point under json_path is read as a pair, the timestamp at index 0 and the value at index
  // 1: json_path "/p" reads "/p/0" and "/p/1".
  return read_point(reply->body, record.json_path + "/1", record.json_path + "/0");
}

void DatadogPlugin::sample_metric(MetricsPluginData* data, DatadogMetric& record, int) {
  // set_own_field checks only the fields that were given, so a field that was never set is caught
  // here before any request.
  if (record.query.empty() || record.api_key.empty() || record.app_key.empty() || record.update_interval.empty())
    throw RuntimeException("Invalid parameter(s) for metric: " + record.name);

  auto [value_text, timestamp] = get_target_metric(record);
  // A failed read or a timestamp seen before gives "", which convert_value_text turns into a quiet
  // NaN.
  std::string sample = fresh_point_text(value_text, timestamp, record.last_timestamp);
  data->report_value(record, convert_value_text(sample));
}

// C linkage keeps the name unmangled, so the host can look it up by exactly this name.
extern "C" MetricsPlugin* create_object() { return new DatadogPlugin(); }
