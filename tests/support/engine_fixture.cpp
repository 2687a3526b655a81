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

void EngineFixture::expect_logged_error(const std::function<void()>& call, const std::string& text) {
  engine_control::clear_captured_logs();
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const RuntimeErrorException& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_EQ(error_logs(), std::vector<std::string>{text});
}

void EngineFixture::expect_unlogged_exception(const std::function<void()>& call, const std::string& text) {
  engine_control::clear_captured_logs();
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const RuntimeErrorException& e) {
    ADD_FAILURE() << "the logged error class: " << e.what();
  } catch (const RuntimeException& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  EXPECT_TRUE(logs().empty());
}

void RecordingSink::report_value(const MetricsPlugin::Metric& m, double v) {
  // Value samples keep text empty and is_text false; text samples below record value 0.
  samples.push_back({m.name, m.aggregated, m.normalize_by, v, "", false});
}

void RecordingSink::report_text(const MetricsPlugin::Metric& m, const std::string& t) {
  samples.push_back({m.name, m.aggregated, m.normalize_by, 0, t, true});
}

}  // namespace testsupport
