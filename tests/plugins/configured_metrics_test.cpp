// The configured-metric pattern shared by six plug-ins, on a small plug-in of the test's own,
// and the value-text conversion.
#include <cfloat>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/configured_metrics.h"
#include "common/escape.h"
#include "common/value_text.h"
#include "support/engine_fixture.h"

using ::testing::ElementsAre;
using testsupport::EngineFixture;
using testsupport::RecordingSink;

namespace {

// Record type of the test plug-in: the base `Metric` carries the name, and `value` is the one own
// field. It starts as "1", and `sample_metric` converts it with `convert_value_text`, so a record
// that never gets a `value` reports 1.0.
struct TestRecord : MetricsPlugin::Metric {
  TestRecord(std::string name) : Metric(std::move(name)) {}  // NOLINT
  std::string value = "1";
};

class TestPlugin : public ConfiguredMetricsPlugin<TestRecord> {
 public:
  // The base takes the plug-in name, a source name and a line number, which appear as
  // "[file_metrics:85]" in assertion texts, and an invalid-field template whose two {} receive the
  // metric name and the field name, as the unknown-field test shows.
  TestPlugin()
      : ConfiguredMetricsPlugin<TestRecord>(
            {"file", "file_metrics", 85, "metric \"{}.{}\": invalid field. Available fields are: \"value\"."}) {}
  // Names in the order `sample_metric` was entered, including a metric whose sampling then threw.
  std::vector<std::string> sampled;

 protected:
  // Returning false for any other field lets the base log its invalid-field line. An empty value
  // makes `plugin_error` throw before the assignment, so the record keeps its earlier value.
  bool set_own_field(TestRecord& record, const std::string& field, const std::string& value) override {
    if (field != "value") return false;
    if (value.empty()) plugin_error("metric " + record.name + ": value not specified");
    record.value = value;
    return true;
  }
  void sample_metric(MetricsPluginData* data, TestRecord& record, int) override {
    // Recorded before the throw check, so a metric that throws still shows up in `sampled`.
    sampled.push_back(record.name);
    if (record.value == "throw") throw RuntimeException("sampling " + record.name);
    data->report_value(record, convert_value_text(record.value));
  }
};

// Gathers the names in the order `for_each_metric` hands them over, so the tests can check both
// which records exist and their key order.
std::vector<std::string> listed(MetricsPlugin& plugin) {
  std::vector<std::string> names;
  plugin.for_each_metric([&](const std::string& name) { names.push_back(name); });
  return names;
}

using ConfiguredMetrics = EngineFixture;

// A kind other than the plug-in name is a panic: it is logged once as an error and thrown as a
// `PanicException`. The record for m2 is still created, so the listing has both names.
TEST_F(ConfiguredMetrics, KindMustNameThePluginAndTheRecordExistsEitherWay) {
  TestPlugin plugin;
  plugin.set_metric_parameter("m1", "kind", "file");
  EXPECT_TRUE(logs().empty());
  try {
    plugin.set_metric_parameter("m2", "kind", "shell");
    FAIL() << "no exception";
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(),
                 "[file_metrics:85] assertion failed: file plugin: inconsistent plugin name in invocation: shell");
  }
  EXPECT_THAT(
      error_logs(),
      ElementsAre("[file_metrics:85] assertion failed: file plugin: inconsistent plugin name in invocation: shell"));
  EXPECT_THAT(listed(plugin), ElementsAre("m1", "m2"));
}

// Only the exact texts "true" and "1" set the flag, and a later "false" or "0" never clears it.
// "TRUE", "yes" and "" leave it false.
TEST_F(ConfiguredMetrics, AggregatedOnceSetStaysSet) {
  struct Case {
    std::vector<std::string> values;
    bool aggregated;
  } cases[] = {{{"true"}, true},          {{"1"}, true},      {{"TRUE"}, false}, {{"yes"}, false}, {{"false"}, false},
               {{"true", "false"}, true}, {{"1", "0"}, true}, {{""}, false}};
  for (const auto& c : cases) {
    // A fresh plug-in per case, so a flag set in one case cannot leak into the next.
    TestPlugin plugin;
    for (const auto& v : c.values) plugin.set_metric_parameter("m", "aggregated", v);
    EXPECT_EQ(plugin.metrics().at("m").aggregated, c.aggregated) << c.values.front();
  }
}

// `normalize_by` is stored verbatim, and an empty text overwrites the earlier "duration".
TEST_F(ConfiguredMetrics, NormalizeByIsStoredAsGivenEmptyIncluded) {
  TestPlugin plugin;
  plugin.set_metric_parameter("m", "normalize_by", "duration");
  EXPECT_EQ(plugin.metrics().at("m").normalize_by, "duration");
  plugin.set_metric_parameter("m", "normalize_by", "");
  EXPECT_EQ(plugin.metrics().at("m").normalize_by, "");
}

// An unknown field is only logged, not thrown. The record it created keeps `value` "1", so
// sampling reports 1.0 for it.
TEST_F(ConfiguredMetrics, UnknownFieldIsLoggedOnlyAndTheMetricIsSampled) {
  TestPlugin plugin;
  plugin.set_metric_parameter("m1", "colour", "blue");
  EXPECT_THAT(error_logs(), ElementsAre("metric \"m1.colour\": invalid field. Available fields are: \"value\"."));
  EXPECT_THAT(listed(plugin), ElementsAre("m1"));
  RecordingSink sink;
  plugin.sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].metric, "m1");
  EXPECT_EQ(sink.samples[0].value, 1.0);
}

// The record is created before the own-field check runs, so a thrown check leaves it listed with
// its default value.
TEST_F(ConfiguredMetrics, AFailedOwnFieldCheckStillLeavesTheRecord) {
  TestPlugin plugin;
  EXPECT_THROW(plugin.set_metric_parameter("m1", "value", ""), RuntimeErrorException);
  EXPECT_THAT(listed(plugin), ElementsAre("m1"));
  EXPECT_EQ(plugin.metrics().at("m1").value, "1");
}

// Keys compare as raw bytes: 'C' (0x43) comes before '_' (0x5f), which comes before the lowercase
// letters, and the name starting with byte 0xc3 sorts last. Sampling walks the same order.
TEST_F(ConfiguredMetrics, ByteWiseKeyOrderIsListAndSampleOrder) {
  TestPlugin plugin;
  for (const char* name : {"b", "a", "C", "\xc3\xa9", "_"}) plugin.set_metric_parameter(name, "value", "2");
  EXPECT_THAT(listed(plugin), ElementsAre("C", "_", "a", "b", "\xc3\xa9"));
  RecordingSink sink;
  plugin.sample_system(&sink, 1);
  EXPECT_THAT(plugin.sampled, ElementsAre("C", "_", "a", "b", "\xc3\xa9"));
}

// The estimator is queried before each metric. With a budget of 1 the second query stops the loop
// after "a": 2 queries, 1 metric sampled, and no exception. At phase 0 one query still happens
// even though no metric is aggregated.
TEST_F(ConfiguredMetrics, EstimatorIsAskedBeforeEveryMetric) {
  TestPlugin plugin;
  for (const char* name : {"a", "b", "c"}) plugin.set_metric_parameter(name, "value", "3");
  RecordingSink sink;
  engine_control::set_estimator_budget(1);
  engine_control::reset_estimator_queries();
  plugin.sample_system(&sink, 1);  // returns normally
  EXPECT_THAT(plugin.sampled, ElementsAre("a"));
  EXPECT_EQ(engine_control::estimator_queries(), 2);

  // Asked at phase 0 as well, before the first metric, even when nothing would be sampled.
  engine_control::set_estimator_enabled(false);
  engine_control::reset_estimator_queries();
  plugin.sample_system(&sink, 0);
  EXPECT_EQ(engine_control::estimator_queries(), 1);
}

// "summed" exists only through its `aggregated` parameter and reports its default value. Phase 0
// picks only aggregated records, while any other phase takes all of them in key order.
TEST_F(ConfiguredMetrics, PhaseZeroSamplesOnlyAggregatedMetrics) {
  TestPlugin plugin;
  plugin.set_metric_parameter("plain", "value", "1");
  plugin.set_metric_parameter("summed", "aggregated", "true");
  RecordingSink sink;
  plugin.sample_system(&sink, 0);
  EXPECT_THAT(plugin.sampled, ElementsAre("summed"));
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_TRUE(sink.samples[0].aggregated);
  plugin.sampled.clear();
  plugin.sample_system(&sink, 1);
  EXPECT_THAT(plugin.sampled, ElementsAre("plain", "summed"));
  plugin.sampled.clear();
  plugin.sample_system(&sink, 2);  // any phase but 0 is an end of window
  EXPECT_THAT(plugin.sampled, ElementsAre("plain", "summed"));
}

// The exception from "b" leaves `sample_system` at once. "c" is never sampled, and only the report
// for "a" reached the sink.
TEST_F(ConfiguredMetrics, AnExceptionEndsTheCall) {
  TestPlugin plugin;
  plugin.set_metric_parameter("a", "value", "1");
  plugin.set_metric_parameter("b", "value", "throw");
  plugin.set_metric_parameter("c", "value", "1");
  RecordingSink sink;
  EXPECT_THROW(plugin.sample_system(&sink, 1), RuntimeException);
  EXPECT_THAT(plugin.sampled, ElementsAre("a", "b"));
  EXPECT_EQ(sink.samples.size(), 1u);
}

// With no records nothing is reported, and the base `sample_cpu` and `sample_socket` add nothing
// either.
TEST_F(ConfiguredMetrics, NothingConfiguredNothingReported) {
  TestPlugin plugin;
  RecordingSink sink;
  plugin.sample_system(&sink, 0);
  plugin.sample_system(&sink, 1);
  plugin.sample_cpu(&sink, 0, 1);
  plugin.sample_socket(&sink, 0, 1);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(plugin.get_name(), "file");
}

// Leading white space is skipped, trailing text is ignored, and hex and inf/nan spellings are
// read. Overflow and underflow both give NaN, and so do quoted or empty text. An embedded NUL ends
// the text, so "7\0" followed by "8" gives 7. DBL_MIN, the smallest normal value, converts
// exactly.
TEST(ValueText, Table) {
  const double nan = std::nan("");
  struct Case {
    std::string text;
    double value;  // NaN: a quiet NaN is expected
  } cases[] = {
      {"42", 42},
      {"42 \n", 42},
      {" 42", 42},
      {"\t\n42", 42},
      {"4e2x", 400},
      {"-1.5", -1.5},
      {"0x1A", 26},
      {"12abc", 12},
      {"inf", INFINITY},
      {"-Infinity", -INFINITY},
      {"nan", nan},
      {"abc", nan},
      {"", nan},
      {" \t\r\n\f\v", nan},
      {"1e999", nan},
      {"-1e999", nan},
      {"1e-400", nan},  // underflow is a range error as well
      {"\"42\"", nan},
      {"null", nan},
      {std::string("7\0008", 3), 7},
      {"4.9e-324", nan},  // the smallest denormal: underflow reported by the conversion
      {"2.2250738585072014e-308", DBL_MIN},
  };
  for (const auto& c : cases) {
    double v = convert_value_text(c.text);
    // NaN never compares equal to itself, so expected NaNs are checked with `isnan`.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v)) << "'" << c.text << "' gave " << v;
    } else {
      EXPECT_EQ(v, c.value) << "'" << c.text << "'";
    }
  }
}

// Outside bytes in a log line: one escape per control byte, UTF-8 and other bytes kept.
TEST(EscapeControls, Table) {
  // A backslash is doubled, and control bytes including 0x7f become \xNN unless they have a letter
  // escape. Quote marks are escaped only when `quote_marks` is set, and bytes of 0x80 and above
  // pass through unchanged.
  struct Case {
    std::string text;
    bool quote_marks;
    std::string escaped;
  } cases[] = {
      {"plain text", false, "plain text"},
      {"a\nb\rc\td\\e", false, "a\\nb\\rc\\td\\\\e"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), false, "\\x00\\x01\\x1b\\x1f\\x7f"},
      {"say \"hi\"", false, "say \"hi\""},
      {"say \"hi\"", true, "say \\\"hi\\\""},
      {"caf\xc3\xa9 \xff", false, "caf\xc3\xa9 \xff"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text, c.quote_marks), c.escaped) << c.text;
}

}  // namespace
