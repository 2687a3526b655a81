/*
 * Reads numbers from Prometheus over HTTP, one configured metric record at a time. set_own_field
 * checks each configuration field on its own and builds the record's client when "host" is set.
 * visit_metric stamps the window's start or end on the record before handing it to the base class.
 * sample_metric checks that the fields fit the record's type, fetches the value text through
 * get_target_metric and reports it as a number. get_target_metric renders and sends a promql query
 * after the record's wait, or reads the Pushgateway listing, and turns a failed or non-200 reply
 * into an exception.
 */
#include "prometheus/prometheus_metrics.h"

#include <cmath>
#include <limits>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/json_document.h"
#include "common/value_text.h"
#include "prometheus/prometheus_reply.h"

namespace {

const char* const kInvalidFieldFormat =
    "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", \"normalize_by\", \"host\", \"query\", "
    "\"guage_metric\", \"type\".";

// A promql request adds "?query=" to this path; a pushgateway request sends its path bare.
const char* const kQueryPath = "/api/v1/query";
const char* const kPushgatewayPath = "/api/v1/metrics";

// Whole milliseconds, truncated: 1,700,000,000,123,456,789 ns since the epoch gives
// 1,700,000,000,123.
int64_t milliseconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000000;
}

// The tail of the message for a status other than 200: the service's own "error" text of a
// JSON reply, else the body itself, both quoted so that reply bytes cannot forge log lines.
std::string error_detail(const HttpReply& reply) {
  // Only this exact text counts as JSON; a type with a parameter such as "; charset=utf-8" is
  // reported like any other body.
  if (reply.content_type == "application/json") {
    try {
      auto document = parse_json(reply.body);
      if (document.is_object()) {
        auto error = document.find("error");
        if (error != document.end() && error->is_string()) return ": " + reply_excerpt(error->get<std::string>());
      }
      // A valid JSON reply with no string "error" adds no detail.
      return "";
    } catch (const nlohmann::json::exception&) {
      // Not the JSON it claims to be: reported like any other body.
    }
  }
  return reply.body.empty() ? "" : ", " + reply_excerpt(reply.body);
}

}  // namespace

PrometheusMetricRecord::PrometheusMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}
PrometheusMetricRecord::~PrometheusMetricRecord() = default;

// "duration" adds the wait to the window and then truncates to ms: a window of 2,500,000,000 ns
// and wait_time 500 give (2,500,000,000 + 500,000,000) / 1,000,000 = 3000. An unknown variable
// renders as "nan".
std::string PrometheusMetricRecord::query() const {
  return template_processor.render(query_template, [this](const std::string& variable) -> TemplateProcessor::Value {
    if (variable == "start_time") return static_cast<double>(milliseconds_since_epoch(start_time));
    if (variable == "end_time") return static_cast<double>(milliseconds_since_epoch(end_time));
    if (variable == "duration") {
      auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(end_time - start_time).count();
      return static_cast<double>((window + wait_time * 1000000) / 1000000);
    }
    return std::numeric_limits<double>::quiet_NaN();
  });
}

PrometheusPlugin::PrometheusPlugin(std::chrono::milliseconds deadline)
    : ConfiguredMetricsPlugin<PrometheusMetricRecord>({"prometheus", "prometheus_metrics", 93, kInvalidFieldFormat}),
      deadline_(deadline) {}

PrometheusPlugin::~PrometheusPlugin() = default;

// split_host_port throws for an unusable value; set_own_field turns that into its own error.
std::unique_ptr<httplib::Client> PrometheusPlugin::create_http_client(const std::string& host) const {
  HostPort target = split_host_port(host);
  return std::make_unique<httplib::Client>(target.host, target.port);
}

// Returns false for a field it does not handle, leaving that field to the caller.
bool PrometheusPlugin::set_own_field(PrometheusMetric& record, const std::string& field, const std::string& value) {
  const std::string& name = record.name;
  // The new client replaces the record's only after it is built, so host and client always name
  // the same target.
  if (field == "host") {
    if (value.empty()) plugin_error(name + ": prometheus host not specified");
    std::unique_ptr<httplib::Client> client;
    try {
      client = create_http_client(value);
    } catch (const std::exception& e) {
      // The record keeps its earlier host and client, which still belong together.
      throw RuntimeException("metric host unreachable: " + value + " : " + e.what());
    }
    if (!client) plugin_error("metric host unreachable: " + value);
    record.host = value;
    record.client = std::move(client);
  } else if (field == "type") {
    if (value.empty()) plugin_error(name + ": type not specified");
    if (value != "pushgateway" && value != "promql")
      plugin_error(name + ": wrong type: only \"pushgateway\" or \"promql\" are legal");
    record.type = value;
  } else if (field == "query") {
    if (value.empty()) plugin_error(name + ": query not specified");
    record.query_template = value;
  } else if (field == "wait_time") {
    if (value.empty()) plugin_error(name + ": wait_time not specified");
    // parse_duration rejects malformed or negative text; the bound keeps the ns sum in query()
    // from overflowing.
    int64_t wait_time = parse_duration(value);
    if (wait_time > PrometheusMetricRecord::kMaxWaitTime) plugin_error(name + ": wait_time not specified");
    record.wait_time = wait_time;
  } else if (field == "guage_metric") {
    if (value.empty()) plugin_error(name + ": prometheus gauge metric name not specified");
    record.guage_metric = value;
  } else {
    return false;
  }
  return true;
}

// Each field is checked alone in set_own_field; their combination is checked here, at every
// sample, so the fields may arrive in any order.
void PrometheusPlugin::check_sampling(const PrometheusMetric& record) {
  std::string prefix = "metric " + record.name + ": ";
  if (record.type == "promql") {
    if (record.query_template.empty()) plugin_error(prefix + "prometheus promql: missing 'query'");
    if (!record.guage_metric.empty()) plugin_error(prefix + "prometheus promql: unexpected 'guage_metric'");
    if (!record.client) plugin_error(prefix + "prometheus promql: 'host' is unreachable");
    if (record.wait_time == 0) plugin_error(prefix + "prometheus promql: 'wait_time' is missing or zero");
  } else if (record.type == "pushgateway") {
    if (!record.query_template.empty()) plugin_error(prefix + "prometheus pushgateway: unexpected 'query'");
    if (record.guage_metric.empty()) plugin_error(prefix + "prometheus pushgateway: missing 'guage_metric'");
    if (!record.client) plugin_error(prefix + "prometheus pushgateway: 'host' is unreachable");
    if (record.wait_time != 0) plugin_error(prefix + "prometheus pushgateway: unexpected 'wait_time'");
  } else {
    plugin_error(prefix + "prometheus: unsupported type: " + record.type);
  }
}

// Only promql renders a query and waits; pushgateway fetches the listing at once.
std::string PrometheusPlugin::get_target_metric(const PrometheusMetric& record) const {
  bool pushgateway = record.type == "pushgateway";
  std::string path = pushgateway ? kPushgatewayPath : kQueryPath;
  std::string query_text;
  std::string target = path;
  if (!pushgateway) {
    query_text = record.query();
    // One query value: "&", "#", "+" or "%" in the query reach the service as written.
    target += "?query=" + encode_query_value(query_text);
    // The wait comes after rendering, so start_time and end_time in the query are those of the
    // visit, while "duration" already counts the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(record.wait_time));
  }

  // A null reply (no connection, or past deadline_) is reported with host and path only.
  auto reply = http_get(*record.client, target, {}, kMaxReplyBody, deadline_);
  if (!reply) throw RuntimeException("PrometheusPlugin: metric access failure, url: " + record.host + path);

  if (reply->status != 200) {
    std::string text = "PrometheusPlugin: metric error: ";
    // Pushgateway requests have an empty query_text, so the message names the path instead.
    text += query_text.empty() ? "url: " + path : "query: '" + query_text + "'";
    text += ", status: " + std::to_string(reply->status);
    throw RuntimeException(text + error_detail(*reply));
  }

  if (!query_text.empty())
    logger->debug("prometheus: query: '{}', response: '{}'", query_text, reply_excerpt(reply->body));
  try {
    size_t holding_groups = 0;
    // holding_groups stays 0 unless the listing has several groups.
    std::string value = reply_value(reply->body, pushgateway, record.guage_metric, &holding_groups);
    // With several groups and none holding the gauge, reply_value also returns "" but nothing is
    // logged.
    if (holding_groups > 1)
      logger->warn("PrometheusPlugin: metric {}: the gauge '{}' is in {} groups of the Pushgateway, none taken",
                   record.name, record.guage_metric, holding_groups);
    return value;
  } catch (const nlohmann::json::exception& e) {
    logger->error("PrometheusPlugin: error parsing metric response: {}: {}", e.what(), reply_excerpt(reply->body));
    return "";
  }
}

// Phase 0 opens a window and every other phase closes it; the base class then decides whether to
// sample.
void PrometheusPlugin::visit_metric(MetricsPluginData* data, PrometheusMetric& record, int phase) {
  auto now = std::chrono::system_clock::now();
  if (phase != 0) {
    record.end_time = now;
  } else {
    record.start_time = now;
    // Sampled at the window's start, a query describes that instant (its "duration" is the
    // wait alone), not the previous window or the clock's epoch.
    if (record.aggregated) record.end_time = now;
  }
  ConfiguredMetricsPlugin<PrometheusMetricRecord>::visit_metric(data, record, phase);
}

// The phase is not used; the window times come from visit_metric.
void PrometheusPlugin::sample_metric(MetricsPluginData* data, PrometheusMetric& record, int) {
  check_sampling(record);
  double value = convert_value_text(get_target_metric(record));
  data->report_value(record, value);
  logger->trace("[prometheus] metric '{}': {}", record.name, value);
}

// Uses the default request deadline.
extern "C" MetricsPlugin* create_object() { return new PrometheusPlugin(); }
