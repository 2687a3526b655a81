#pragma once

// Datadog plug-in: each configured metric is a query of the Datadog metrics query API over a
// window that ends now and reaches back update_interval seconds; one data point of the reply,
// addressed by a JSON pointer, is reported as a number.

#include <cstdint>
#include <string>
#include <utility>

#include "common/configured_metrics.h"

struct DatadogMetricRecord : MetricsPlugin::Metric {
  DatadogMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}  // NOLINT
  std::string api_key;
  std::string app_key;
  std::string json_path = "/series/0/pointlist/0";
  std::string query;
  std::string update_interval;
  int64_t last_timestamp = 0;
};

class DatadogPlugin : public ConfiguredMetricsPlugin<DatadogMetricRecord> {
 public:
  using DatadogMetric = DatadogMetricRecord;

  // Assertion site: the source name and line of the text plugin_assert makes.
  static constexpr const char* kSource = "datadog_metrics";
  static constexpr int kKindLine = 84;

  static constexpr const char* kApiHost = "api.datadoghq.com";
  static constexpr int kApiPort = 443;

  // The service endpoint is fixed for the engine (create_object); tests point it elsewhere.
  explicit DatadogPlugin(std::string host = kApiHost, int port = kApiPort);
  ~DatadogPlugin() override;

  // One query for record: the value text of its point and the point's timestamp; an empty
  // text and timestamp 0 when the reply holds no readable point.
  std::pair<std::string, int64_t> get_target_metric(const DatadogMetric& record) const;

 protected:
  bool set_own_field(DatadogMetric& record, const std::string& field, const std::string& value) override;
  void sample_metric(MetricsPluginData* data, DatadogMetric& record, int phase) override;

 private:
  std::string host_;
  int port_;
};
