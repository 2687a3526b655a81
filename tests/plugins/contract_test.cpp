// The plug-in contract's base behaviour, its idioms and the engine's exception classes.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/metrics_plugin.h"
#include "support/engine_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::EngineFixture;
using testsupport::RecordingSink;

namespace {

// A plug-in that overrides only what every plug-in must, plus sample_system.
class SystemOnlyPlugin : public MetricsPlugin {
 public:
  // Reports one default-constructed `Metric`, which lets the test see the base defaults for
  // `aggregated` and `normalize_by`.
  void sample_system(MetricsPluginData* data, int) override { data->report_value(Metric("only"), 1.0); }
  void for_each_metric(const std::function<void(const std::string&)>& fn) override { fn("only"); }
  std::string get_name() override { return "test"; }
};

using Contract = EngineFixture;

// The base `set_metric_parameter` builds "<metric> metric does not expect parameters", logs it
// once as an error and throws it as a `RuntimeErrorException`.
TEST_F(Contract, BaseSetMetricParameterLogsAndThrowsRuntimeError) {
  SystemOnlyPlugin plugin;
  try {
    plugin.set_metric_parameter("m1", "any", "value");
    FAIL() << "no exception";
  } catch (const RuntimeErrorException& e) {
    EXPECT_STREQ(e.what(), "m1 metric does not expect parameters");
  }
  EXPECT_THAT(error_logs(), ElementsAre("m1 metric does not expect parameters"));
}

TEST_F(Contract, BaseCpuAndSocketSamplingLeaveTheSinkAlone) {
  SystemOnlyPlugin plugin;
  RecordingSink sink;
  // Calls go through a base reference, so the base `sample_cpu` and `sample_socket` run and must
  // leave the sink empty.
  MetricsPlugin& base = plugin;
  base.sample_cpu(&sink, 3, 1);
  base.sample_socket(&sink, 0, 0);
  EXPECT_TRUE(sink.samples.empty());
  base.sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].metric, "only");
  EXPECT_FALSE(sink.samples[0].aggregated);
  EXPECT_EQ(sink.samples[0].normalize_by, "");
}

// create_object and destroy_object of the linked test plug-in (probe-test).
TEST_F(Contract, DestroyObjectIgnoresNullAndDeletesObjects) {
  // `destroy_object` accepts `nullptr` without effect. A freshly created plug-in has the name
  // "test" and an empty metric map.
  destroy_object(nullptr);
  MetricsPlugin* plugin = create_object();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->get_name(), "test");
  int listed = 0;
  plugin->for_each_metric([&](const std::string&) { ++listed; });
  EXPECT_EQ(listed, 0);    // an empty metric map
  destroy_object(plugin);  // leaks or double frees would show under the address sanitizer
}

// The caller supplies the source and line. A true condition logs nothing, and a false one logs
// exactly one error and throws a `PanicException` with "[source:line] assertion failed: message".
TEST_F(Contract, AssertionCarriesSourceAndLineGivenByTheCaller) {
  plugin_assert(true, "datadog_metrics", 84, "never");
  EXPECT_TRUE(logs().empty());
  try {
    plugin_assert(false, "datadog_metrics", 84, "x");
    FAIL() << "no exception";
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "[datadog_metrics:84] assertion failed: x");
  }
  EXPECT_THAT(error_logs(), ElementsAre("[datadog_metrics:84] assertion failed: x"));
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(Contract, ErrorIdiomLogsOnceThenThrows) {
  // The braces in the message stay literal, so the message is used as is rather than as a format
  // string.
  EXPECT_THROW(plugin_error("boom {} not a format"), RuntimeErrorException);
  EXPECT_THAT(error_logs(), ElementsAre("boom {} not a format"));
}

TEST(Concat, WritesEachArgumentWithDefaultFormatting) {
  std::ostringstream os;
  // Each argument goes to the stream with default formatting: an int as digits, a char as itself,
  // 2.5 as "2.5". `concat_text` returns the same text as a string.
  _concat(os, "[", std::string("src"), ":", 84, "] ", -7, ' ', 2.5);
  EXPECT_EQ(os.str(), "[src:84] -7 2.5");
  EXPECT_EQ(concat_text("a", 1u, "b"), "a1b");
}

TEST(Exceptions, HierarchyWhatAndPrinting) {
  RuntimeErrorException error("e1");
  const RuntimeException& runtime = error;
  const Exception& base = error;
  const std::exception& standard = error;
  EXPECT_STREQ(runtime.what(), "e1");
  EXPECT_STREQ(base.what(), "e1");
  EXPECT_STREQ(standard.what(), "e1");
  PluginException plugin("p");
  FileIOException io("f");
  // `PluginException` and `FileIOException` are `RuntimeException`s. `PanicException` derives from
  // `Exception` but not from `RuntimeException`, so a handler for `RuntimeException` does not
  // catch panics.
  EXPECT_NE(dynamic_cast<const RuntimeException*>(static_cast<const Exception*>(&plugin)), nullptr);
  EXPECT_NE(dynamic_cast<const RuntimeException*>(static_cast<const Exception*>(&io)), nullptr);

  PanicException panic("p1");
  EXPECT_EQ(dynamic_cast<const RuntimeException*>(static_cast<const Exception*>(&panic)), nullptr);

  // An exception prints its `what()` text, both through `<<` and through fmt, and fmt width specs
  // such as {:>4} apply to it.
  std::ostringstream os;
  os << FileIOException("cannot read x");
  EXPECT_EQ(os.str(), "cannot read x");
  EXPECT_EQ(fmt::format("denied: {}", PluginException("no access")), "denied: no access");
  EXPECT_EQ(fmt::format("[{:>4}]", RuntimeException("ab")), "[  ab]");
}

// The trace has one "#N " line per frame starting at #0, has no trailing newline, and a class
// derived in a plug-in inherits it.
TEST(Exceptions, StackTraceListsFramesInnermostFirst) {
  RuntimeException e("with trace");
  std::string trace = e.stack_trace();
  EXPECT_THAT(trace, StartsWith("#0 "));
  EXPECT_THAT(trace, HasSubstr("\n#1 "));
  EXPECT_NE(trace.back(), '\n');

  // A class derived in a plug-in inherits it.
  struct Derived : RuntimeException {
    using RuntimeException::RuntimeException;
  };
  EXPECT_THAT(Derived("d").stack_trace(), StartsWith("#0 "));
}

TEST_F(Contract, LoggerFormatsExceptionsAndKeepsLevels) {
  logger->log(spdlog::level::info, "x: {}", RuntimeException("y"));
  logger->trace("t");
  logger->debug("d");
  logger->warn("w");
  auto records = logs();
  ASSERT_EQ(records.size(), 4u);
  // Levels as numbers: trace 0, debug 1, info 2, warn 3. The exception argument is formatted as
  // its `what()` text.
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].text, "x: y");
  EXPECT_EQ(records[1].level, 0);
  EXPECT_EQ(records[2].level, 1);
  EXPECT_EQ(records[3].level, 3);
}

}  // namespace
