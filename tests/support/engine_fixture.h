#pragma once
// Helpers of the plug-in tests: a fixture that resets the engine stand-in and captures its
// log, and a sink that keeps every sample a plug-in reports.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_control.h"
#include "sdk/metrics_plugin.h"

namespace testsupport {

// Resets the engine stand-in and captures its log instead of printing it.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::vector<engine_control::LogRecord> logs();
  // The texts of the captured error lines.
  static std::vector<std::string> error_logs();
  // How many captured lines have this level and exactly this text.
  static int count_logged(int level, const std::string& text);

  // Runs call (after clearing the captured log) and expects the plug-ins' error idiom: a
  // RuntimeErrorException with text, and text as the one error line logged.
  static void expect_logged_error(const std::function<void()>& call, const std::string& text);
  // Runs call (after clearing the captured log) and expects a RuntimeException that is not the
  // logged RuntimeErrorException, with text, and no log line at all.
  static void expect_unlogged_exception(const std::function<void()>& call, const std::string& text);
};

// One report_value or report_text call.
struct Sample {
  std::string metric;
  bool aggregated;
  std::string normalize_by;
  double value;
  std::string text;
  bool is_text;
};

// A sink that keeps every sample.
class RecordingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric& m, double v) override;
  void report_text(const MetricsPlugin::Metric& m, const std::string& t) override;
  std::vector<Sample> samples;
};

}  // namespace testsupport
