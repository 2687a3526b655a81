#pragma once

// Shared pattern of the plug-ins whose metrics the user defines field by field: an ordered
// map of records keyed by metric name (byte-wise order, which is also the sampling order), the
// fields "kind", "aggregated" and "normalize_by", the log line for an unknown field, and the
// sampling loop that asks the engine's estimator before every metric.
//
// A plug-in derives from ConfiguredMetricsPlugin<Record> (Record derives from
// MetricsPlugin::Metric and is constructible from the metric name) and implements:
//   bool set_own_field(Record&, field, value)   true when the field is one of its own
//   void sample_metric(data, Record&, phase)     sample one chosen metric and report it
// It may override visit_metric (what happens to each record the loop reaches) or
// sample_system (work before the loop, then run_sampling_loop).

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sdk/metrics_plugin.h"

template <typename Record>
class ConfiguredMetricsPlugin : public MetricsPlugin {
 public:
  struct Identity {
    std::string name;                  // get_name() and the expected "kind" value
    std::string source;                // source name of the "kind" assertion
    int kind_line;                     // its line
    std::string invalid_field_format;  // fmt format with two "{}": metric and field
  };

  explicit ConfiguredMetricsPlugin(Identity identity) : identity_(std::move(identity)) {}

  void set_metric_parameter(const std::string& metric, const std::string& field, const std::string& value) override {
    // The record comes first, so that every call leaves one, also a call that then fails.
    Record& record = metrics_.try_emplace(metric, metric).first->second;
    if (field == "kind") {
      plugin_assert(value == identity_.name, identity_.source, identity_.kind_line,
                    identity_.name + " plugin: inconsistent plugin name in invocation: " + value);
      return;
    }
    if (field == "aggregated") {
      if (value == "true" || value == "1") record.aggregated = true;  // once set, stays set
      return;
    }
    if (field == "normalize_by") {
      record.normalize_by = value;
      return;
    }
    if (set_own_field(record, field, value)) return;
    logger->error(fmt::runtime(identity_.invalid_field_format), metric, field);
  }

  void sample_system(MetricsPluginData* data, int phase) override { run_sampling_loop(data, phase); }

  void for_each_metric(const std::function<void(const std::string&)>& fn) override {
    for (const auto& entry : metrics_) fn(entry.first);
  }

  std::string get_name() override { return identity_.name; }

  const std::map<std::string, Record>& metrics() const { return metrics_; }
  std::map<std::string, Record>& metrics() { return metrics_; }

 protected:
  virtual bool set_own_field(Record& record, const std::string& field, const std::string& value) = 0;
  virtual void sample_metric(MetricsPluginData* data, Record& record, int phase) = 0;

  // The phase rule: sampled at phase 1 (any phase but 0), at phase 0 only when aggregated.
  virtual void visit_metric(MetricsPluginData* data, Record& record, int phase) {
    if (phase != 0 || record.aggregated) sample_metric(data, record, phase);
  }

  // Visits the records in key order; stops, returning normally, as soon as the estimator is
  // no longer enabled (asked before every metric). Exceptions leave the loop and the call.
  void run_sampling_loop(MetricsPluginData* data, int phase) {
    for (auto& entry : metrics_) {
      if (!g_metricsEstimator.enabled()) return;
      visit_metric(data, entry.second, phase);
    }
  }

  const Identity& identity() const { return identity_; }

 private:
  Identity identity_;
  std::map<std::string, Record> metrics_;
};
