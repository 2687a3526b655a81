#pragma once

// Dynatrace plug-in: each configured metric is a request to the metrics API (version 2) or the
// timeseries API (version 1) of one environment; the first value of a data series, addressed
// by a JSON pointer, is reported as a number unless its timestamp was reported already.

#include <cstdint>
#include <string>
#include <utility>

#include "common/configured_metrics.h"

struct DynatraceMetricRecord : MetricsPlugin::Metric {
  DynatraceMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}  // NOLINT
  std::string api_token;
  std::string server_id;
  std::string query;
  std::string type = "metric-api-v2";
  std::string json_path = "/result/0/data/0";
  int64_t last_timestamp = 0;
};

class DynatracePlugin : public ConfiguredMetricsPlugin<DynatraceMetricRecord> {
 public:
  using DynatraceMetric = DynatraceMetricRecord;

  // Assertion site: the source name and line of the text plugin_assert makes.
  static constexpr const char* kSource = "dynatrace_metrics";
  static constexpr int kKindLine = 84;

  // The environment's host is its server_id followed directly by this suffix.
  static constexpr const char* kDomainSuffix = ".live.dynatrace.com";
  static constexpr int kApiPort = 443;

  // The service endpoint is fixed for the engine (create_object); tests point it elsewhere.
  explicit DynatracePlugin(std::string domain_suffix = kDomainSuffix, int port = kApiPort);
  ~DynatracePlugin() override;

  // One request for record: the value text of the series' first value and its timestamp; an
  // empty text and timestamp 0 when the reply holds no readable value.
  std::pair<std::string, int64_t> get_target_metric(const DynatraceMetric& record) const;

 protected:
  bool set_own_field(DynatraceMetric& record, const std::string& field, const std::string& value) override;
  void sample_metric(MetricsPluginData* data, DynatraceMetric& record, int phase) override;

 private:
  std::string domain_suffix_;
  int port_;
};
