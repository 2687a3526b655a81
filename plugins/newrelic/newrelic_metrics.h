#pragma once

// New Relic plug-in: each configured metric is an NRQL query of one account, sent after a
// configured wait; the last non-empty value found in the reply's result places is reported as
// a number.

#include <cstdint>
#include <string>
#include <utility>

#include "common/configured_metrics.h"

struct NewRelicMetricRecord : MetricsPlugin::Metric {
  NewRelicMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}  // NOLINT
  std::string type;
  std::string query;
  std::string query_key;
  std::string account_id;
  int64_t wait_time = 0;  // milliseconds
};

class NewRelicPlugin : public ConfiguredMetricsPlugin<NewRelicMetricRecord> {
 public:
  using NewRelicMetric = NewRelicMetricRecord;

  // Assertion site: the source name and line of the text plugin_assert makes.
  static constexpr const char* kSource = "newrelic_metrics";
  static constexpr int kKindLine = 84;

  static constexpr const char* kApiHost = "insights-api.newrelic.com";
  static constexpr int kApiPort = 443;

  // The service endpoint is fixed for the engine (create_object); tests point it elsewhere.
  explicit NewRelicPlugin(std::string host = kApiHost, int port = kApiPort);
  ~NewRelicPlugin() override;

  // Waits wait_time, sends one query for record and returns the value text found in the
  // reply ("" when there is none). Throws RuntimeException, without a log line, when no reply
  // with status 200 arrives.
  std::string get_target_metric(const NewRelicMetric& record) const;

 protected:
  bool set_own_field(NewRelicMetric& record, const std::string& field, const std::string& value) override;
  void sample_metric(MetricsPluginData* data, NewRelicMetric& record, int phase) override;

 private:
  std::string host_;
  int port_;
};
