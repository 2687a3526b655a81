// probe-test: the plug-in of the generic plug-in tests (contract, probe-host, ABI), small on
// purpose so that those tests depend on no product plug-in. Each configured metric reports
// what its fields say:
//   value     a number text, reported through the value-text conversion; "" is refused
//   text      reported as a text instead of a number
//   file      a file read through the engine services (g_pfs, under their file-system root)
//             at each sample, reported as a text
//   fail      sampling the metric throws RuntimeException with this text
//   api_key   kept and never reported (a secret, for probe-host's redaction)
// A metric with none of value, text and file fails its sample with "Invalid parameter(s) for
// metric: <name>", as the monitoring-service plug-ins do.
#include <optional>
#include <string>

#include "common/configured_metrics.h"
#include "common/value_text.h"

namespace {

struct TestMetricRecord : MetricsPlugin::Metric {
  TestMetricRecord(std::string metric_name) : Metric(std::move(metric_name)) {}  // NOLINT
  std::string value;
  std::optional<std::string> text;
  std::string file;
  std::string fail;
  std::string api_key;
};

class TestPlugin : public ConfiguredMetricsPlugin<TestMetricRecord> {
 public:
  static constexpr const char* kSource = "test_metrics";
  static constexpr int kKindLine = 42;

  TestPlugin()
      : ConfiguredMetricsPlugin({"test", kSource, kKindLine,
                                 "metric \"{}.{}\": invalid field. Available fields are: \"aggregated\", "
                                 "\"normalize_by\", \"value\", \"text\", \"file\", \"fail\", \"api_key\"."}) {}

 protected:
  bool set_own_field(TestMetricRecord& record, const std::string& field, const std::string& value) override {
    if (field == "value") {
      if (value.empty()) plugin_error("metric " + record.name + ": value not specified");
      record.value = value;
    } else if (field == "text") {
      record.text = value;
    } else if (field == "file") {
      record.file = value;
    } else if (field == "fail") {
      record.fail = value;
    } else if (field == "api_key") {
      record.api_key = value;
    } else {
      return false;
    }
    return true;
  }

  void sample_metric(MetricsPluginData* data, TestMetricRecord& record, int) override {
    if (!record.fail.empty()) throw RuntimeException(record.fail);
    if (!record.file.empty()) {
      data->report_text(record, g_pfs.read(record.file));
    } else if (record.text) {
      data->report_text(record, *record.text);
    } else if (!record.value.empty()) {
      data->report_value(record, convert_value_text(record.value));
    } else {
      throw RuntimeException("Invalid parameter(s) for metric: " + record.name);
    }
  }
};

}  // namespace

extern "C" KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object() { return new TestPlugin(); }
