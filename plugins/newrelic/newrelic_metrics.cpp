/*
 * Implements the New Relic plug-in. set_own_field checks each of a metric's own configuration
 * fields and stores it in the record. At sampling time, sample_metric checks that the record is
 * complete. get_target_metric then waits, sends the NRQL query over HTTPS to the plug-in's fixed
 * host and port, and extracts the value text from the reply. That text is converted to a number
 * and reported. The record carries every per-metric setting; the plug-in instance holds only the
 * endpoint.
 */
#include "newrelic/newrelic_metrics.h"

#include <chrono>
#include <thread>

#include "common/http_client.h"
#include "common/value_text.h"
#include "newrelic/newrelic_reply.h"

namespace {

// Passed to the base class together with the plug-in's name and assertion site. The listed names
// are the five that set_own_field handles plus "aggregated" and "normalize_by", which it does not
// handle.
const char* const kInvalidFieldFormat =
    "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", \"normalize_by\", \"query_key\", "
    "\"type\", \"query\", \"wait_time\", \"account_id\".";

// True only for a non-empty run of ASCII digits: "0042" passes, while "", "-1", "+7" and "12a" all
// fail.
bool all_digits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

}  // namespace

NewRelicPlugin::NewRelicPlugin(std::string host, int port)
    : ConfiguredMetricsPlugin<NewRelicMetricRecord>({"newrelic", kSource, kKindLine, kInvalidFieldFormat}),
      host_(std::move(host)),
      port_(port) {}

NewRelicPlugin::~NewRelicPlugin() = default;

// Checks and stores one of the five own fields and returns true. Any other field name returns
// false without touching the record, leaving that field to the caller. Each field's empty-value
// error names the metric.
bool NewRelicPlugin::set_own_field(NewRelicMetric& record, const std::string& field, const std::string& value) {
  const std::string& name = record.name;
  if (field == "query_key") {
    if (value.empty()) plugin_error(name + ": new-relic query_key not specified");
    // The key goes into a request header: a CR or LF in it would add headers of its own.
    if (has_control_characters(value)) plugin_error(name + ": new-relic query_key contains control characters");
    record.query_key = value;
  } else if (field == "type") {
    if (value.empty()) plugin_error(name + ": type not specified");
    record.type = value;
  } else if (field == "query") {
    if (value.empty()) plugin_error(name + ": query not specified");
    record.query = value;
  } else if (field == "wait_time") {
    if (value.empty()) plugin_error(name + ": wait_time not specified");
    record.wait_time = parse_duration(value);  // its exception leaves wait_time as it was
  } else if (field == "account_id") {
    if (value.empty()) plugin_error(name + ": new-relic account_id not specified");
    // The account is a path segment of the request: anything but digits could change the path.
    if (!all_digits(value)) plugin_error(name + ": new-relic account_id must be digits only");
    record.account_id = value;
  } else {
    return false;
  }
  return true;
}

std::string NewRelicPlugin::get_target_metric(const NewRelicMetric& record) const {
  // The query is sent as one query value, so "&", "#" or "%" in it reach the service unchanged.
  std::string path = "/v1/accounts/" + record.account_id + "/query?nrql=" + encode_query_value(record.query);
  // The sleep blocks the calling thread for the whole wait before the request is sent; a wait_time
  // of 0 or below sends at once.
  if (record.wait_time > 0) std::this_thread::sleep_for(std::chrono::milliseconds(record.wait_time));
  auto reply = https_get(host_, port_, path, {{"Accept", "application/json"}, {"X-Query-Key", record.query_key}});
  if (!reply || reply->status != 200)
    throw RuntimeException("NewRelicPlugin: metric host unreachable (url: " + path + ")");
  return newrelic_value_text(reply->body);
}

// The phase argument is unused, so every call checks the record, waits, queries and reports one
// value.
void NewRelicPlugin::sample_metric(MetricsPluginData* data, NewRelicMetric& record, int) {
  const std::string prefix = "metric " + record.name;
  if (record.type != "nrql") plugin_error(prefix + ": newrelic: unsupported type: " + record.type);
  if (record.query.empty()) plugin_error(prefix + ": newrelic nrql: missing 'query'");
  if (record.query_key.empty()) plugin_error(prefix + ": newrelic nrql: missing 'query_key'");
  if (record.wait_time == 0) plugin_error(prefix + ": newrelic nrql: 'wait_time' is missing or zero");
  if (record.account_id.empty()) plugin_error(prefix + ": newrelic nrql: missing 'account_id'");

  // get_target_metric throws RuntimeException when the request fails, so no value is reported in
  // that case.
  double value = convert_value_text(get_target_metric(record));
  data->report_value(record, value);
  logger->trace("[newrelic] metric '{}': {}", record.name, value);
}

// The engine's entry point: a plug-in that uses the public API host and port.
extern "C" MetricsPlugin* create_object() { return new NewRelicPlugin(); }
