#include "support/engine_fixture.h"

namespace testsupport {

void EngineFixture::SetUp() {
  engine_control::reset();
  engine_control::set_log_to_stderr(false);
  engine_control::set_log_capture(true);
}

void EngineFixture::TearDown() { engine_control::reset(); }

std::vector<engine_control::LogRecord> EngineFixture::logs() { return engine_control::captured_logs(); }

std::vector<std::string> EngineFixture::error_logs() {
  std::vector<std::string> out;
  for (const auto& r : engine_control::captured_logs())
    if (r.level == 4) out.push_back(r.text);
  return out;
}

int EngineFixture::count_logged(int level, const std::string& text) {
  int n = 0;
  for (const auto& r : engine_control::captured_logs())
    if (r.level == level && r.text == text) ++n;
  return n;
}

void RecordingSink::report_value(const MetricsPlugin::Metric& m, double v) {
  samples.push_back({m.name, m.aggregated, m.normalize_by, v, "", false});
}

void RecordingSink::report_text(const MetricsPlugin::Metric& m, const std::string& t) {
  samples.push_back({m.name, m.aggregated, m.normalize_by, 0, t, true});
}

}  // namespace testsupport
