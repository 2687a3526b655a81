#pragma once

// Prometheus plug-in: each configured metric is either an instant PromQL query of the
// Prometheus HTTP API ("promql"; the query is a template over the measurement window, sent
// after a configured wait) or one gauge of a Pushgateway's metrics listing ("pushgateway").
// Each metric keeps one plain-HTTP client for its "host"; every sample is one GET on the
// sampling thread, and the value text of the JSON reply is reported as a number.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/configured_metrics.h"
#include "common/http_client.h"

struct PrometheusMetricRecord : MetricsPlugin::Metric {
  PrometheusMetricRecord(std::string metric_name);  // NOLINT: made from a name alone
  ~PrometheusMetricRecord();

  std::string type;                                    // "promql" or "pushgateway" once configured
  std::string host;                                    // the "host" field verbatim
  std::string query_template;                          // the "query" field (promql)
  std::string guage_metric;                            // the gauge looked up in the Pushgateway listing
  int64_t wait_time = 0;                               // ms before a promql request
  std::chrono::system_clock::time_point start_time{};  // latest visit at phase 0
  std::chrono::system_clock::time_point end_time{};    // latest visit at any other phase
  std::unique_ptr<httplib::Client> client;             // built when "host" is set
  TemplateProcessor template_processor;

  // The longest wait_time taken, in ms (about 146 years): "duration" adds the wait in ns to the
  // window in ns, and with each within half the 64-bit range the sum cannot overflow.
  static constexpr int64_t kMaxWaitTime = std::numeric_limits<int64_t>::max() / 2 / 1000000;

  // query_template rendered with start_time, end_time and duration (window plus wait), in
  // whole milliseconds; any other variable is NaN.
  std::string query() const;
};

class PrometheusPlugin : public ConfiguredMetricsPlugin<PrometheusMetricRecord> {
 public:
  using PrometheusMetric = PrometheusMetricRecord;

  // deadline: of each request, from connect to the last byte (tests give a short one).
  explicit PrometheusPlugin(std::chrono::milliseconds deadline = kHttpDeadline);
  ~PrometheusPlugin() override;

  // A plain-HTTP client for "<host>:<port>" or a bare host (port 80); throws a standard
  // exception for a value that names no usable host and port.
  std::unique_ptr<httplib::Client> create_http_client(const std::string& host) const;

  // One request for record: the value text of the reply, "" when it holds none.
  std::string get_target_metric(const PrometheusMetric& record) const;

 protected:
  bool set_own_field(PrometheusMetric& record, const std::string& field, const std::string& value) override;
  void visit_metric(MetricsPluginData* data, PrometheusMetric& record, int phase) override;
  void sample_metric(MetricsPluginData* data, PrometheusMetric& record, int phase) override;

 private:
  // The configuration checks of a record about to be sampled.
  static void check_sampling(const PrometheusMetric& record);

  std::chrono::milliseconds deadline_;
};
