// The Tavrell plug-in class: configuration, sampling, the collector (fed directly and over a
// real nats-server).
//
// The registry of metric types and the queued values are process-wide and outlive the objects,
// so tests that sample here share one object that defined "duration" (duration_object()) and
// start with its queue emptied; the scenarios that need a process of their own (nothing defined
// yet, values that arrive over NATS at any moment) run in a fresh child process.
#include <malloc.h>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/nats_server.h"
#include "tavrell/tavrell_metrics.h"
#include "tavrell_test_support.h"

namespace tavrelltest {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using testsupport::RecordingSink;

// The object that defined "duration" in this process, under the metric name "latency".
TavrellPlugin& duration_object() {
  static TavrellPlugin* object = [] {
    auto* plugin = new TavrellPlugin;
    plugin->set_metric_parameter("latency", "type", "duration");
    return plugin;
  }();
  return *object;
}

void queue(const std::string& value, const std::string& type = "duration") {
  TavrellPlugin::collect_message(bytes_of(metric_message(type, value)));
}

std::string exception_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Heap bytes the process holds (the allocator's own count, not the resident size).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class TavrellPluginTest : public testsupport::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // "duration" is defined before the test queues values for it; a value that an earlier test
    // left queued would be the oldest one here: take it.
    TavrellPlugin& object = duration_object();
    if (TavrellPlugin::queued_values("duration") > 0) {
      RecordingSink drain;
      object.sample_system(&drain, 1);
    }
  }

  RecordingSink sink;
};

TEST_F(TavrellPluginTest, ConfigurationFields) {
  struct Case {
    const char* metric;
    const char* field;
    const char* value;
    const char* error;  // what() of the exception, or nullptr
    bool logged;        // the error is logged at error level
  };
  duration_object();
  const Case cases[] = {
      {"m1", "kind", "tavrell", nullptr, false},
      {"m2", "kind", "file",
       "[tavrell_metrics:60] assertion failed: tavrell plugin: inconsistent plugin name in invocation: file", true},
      {"m3", "type", "count", "TavrellPlugin: unsupported metric type: \"count\". Supported type is: \"duration\".",
       false},
      {"m4", "type", "duration", "TavrellPlugin: multiple definitions of metric type: \"duration\".", false},
      {"m5", "aggregated", "true", "TavrellPlugin: unsupported field: \"aggregated\". Supported field is: \"type\".",
       false},
      {"m6", "normalize_by", "", "TavrellPlugin: unsupported field: \"normalize_by\". Supported field is: \"type\".",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + std::string(" ") + c.value);
    engine_control::clear_captured_logs();
    TavrellPlugin plugin;
    std::vector<std::string> listed;
    plugin.for_each_metric([&](const std::string& name) { listed.push_back(name); });
    EXPECT_EQ(listed, std::vector<std::string>{""}) << "a fresh object lists one empty name";
    if (c.error == nullptr) {
      EXPECT_NO_THROW(plugin.set_metric_parameter(c.metric, c.field, c.value));
    } else if (std::string(c.field) == "kind") {
      EXPECT_THROW(plugin.set_metric_parameter(c.metric, c.field, c.value), PanicException);
    } else {
      EXPECT_THROW(plugin.set_metric_parameter(c.metric, c.field, c.value), RuntimeException);
    }
    EXPECT_EQ(exception_text([&] { plugin.set_metric_parameter(c.metric, c.field, c.value); }),
              c.error == nullptr ? "(no exception)" : c.error);
    // Only the assertion logs (once per call); the collector may log on its own thread.
    std::vector<std::string> logged;
    for (const std::string& line : error_logs())
      if (line.find("TavrellPlugin::sample_collector") == std::string::npos) logged.push_back(line);
    EXPECT_EQ(logged, c.logged ? std::vector<std::string>(2, c.error) : std::vector<std::string>{});
    // The metric name is taken first, also by a call that fails.
    listed.clear();
    plugin.for_each_metric([&](const std::string& name) { listed.push_back(name); });
    EXPECT_EQ(listed, std::vector<std::string>{c.metric});
  }
  TavrellPlugin plugin;
  EXPECT_EQ(plugin.get_name(), "tavrell");
  plugin.sample_cpu(&sink, 0, 1);
  plugin.sample_socket(&sink, 0, 1);
  EXPECT_TRUE(sink.samples.empty());
}

// Phase 0 neither waits nor reports nor touches the queue: a value that came before it (between
// windows) is the one the end of the window reports.
TEST_F(TavrellPluginTest, PhaseZeroReturnsAtOnceAndTheWindowReportsWhatCameBefore) {
  queue("before phase 0");
  const auto start = Clock::now();
  duration_object().sample_system(&sink, 0);
  EXPECT_LT(Clock::now() - start, 900ms) << "no wait for a value";
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 1u);
  queue("within the window");
  duration_object().sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].text, "before phase 0");
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 0u);
}

TEST_F(TavrellPluginTest, TheOldestValueOfTheWindowIsReportedUnchangedAndTheRestDiscarded) {
  queue(" 42 \n");
  queue("43");
  queue("44");
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 1u) << "only the oldest waits for the sample";
  const auto start = Clock::now();
  duration_object().sample_system(&sink, 1);
  EXPECT_LT(Clock::now() - start, 900ms) << "a queued value is reported at once, not after the checks";
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].metric, "latency");
  EXPECT_FALSE(sink.samples[0].aggregated);
  EXPECT_EQ(sink.samples[0].normalize_by, "");
  EXPECT_EQ(sink.samples[0].text, " 42 \n");
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 0u);
  // Every phase but 0 samples.
  queue("45");
  duration_object().sample_system(&sink, 7);
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[1].text, "45");
}

// However many values come before a sample, the process holds one of them: the oldest, which the
// sample reports.
TEST_F(TavrellPluginTest, AFloodOfValuesKeepsOnlyTheOldest) {
  const int kValues = 100000;
  const std::string kilobyte(1024, 'v');
  const uint64_t received = TavrellPlugin::received_values();
  const size_t heap_before = heap_in_use();
  queue("first" + kilobyte);
  const spk::Bytes later = bytes_of(metric_message("duration", "later" + kilobyte));
  for (int i = 1; i < kValues; ++i) TavrellPlugin::collect_message(later);
  const size_t heap_after = heap_in_use();
  EXPECT_EQ(TavrellPlugin::received_values() - received, static_cast<uint64_t>(kValues));
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 1u);
  // 100 MB were sent; what stays is one value and a little noise.
  EXPECT_LT(heap_after, heap_before + (size_t{4} << 20)) << "heap grew from " << heap_before << " to " << heap_after;
  duration_object().sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].text, "first" + kilobyte);
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 0u);
}

TEST_F(TavrellPluginTest, AValueThatArrivesDuringTheWaitIsReported) {
  Clock::time_point queued_at;
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    queued_at = Clock::now();
    queue("late");
  });
  const auto start = Clock::now();
  duration_object().sample_system(&sink, 1);
  const auto reported_at = Clock::now();
  late.join();
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].text, "late");
  EXPECT_GE(reported_at - start, 250ms);
  // Checks follow each other 50 ms apart: the value is taken long before the ~700 ms of checks
  // that remained when it came are over.
  EXPECT_LT(reported_at - queued_at, 600ms) << "reported on a check soon after it came";
}

TEST_F(TavrellPluginTest, NoValueEndsTheSampleAfterAboutOneSecond) {
  TavrellPlugin never_typed;
  never_typed.set_metric_parameter("untyped", "kind", "tavrell");
  queue("for nobody", "");  // the empty type is never defined, so nothing fills its list
  for (TavrellPlugin* plugin : {&duration_object(), &never_typed}) {
    const auto start = Clock::now();
    EXPECT_EQ(exception_text([&] { plugin->sample_system(&sink, 1); }),
              "TavrellPlugin: expected single duration metric. actual number of metrics: 0");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_TRUE(sink.samples.empty());
}

TEST_F(TavrellPluginTest, TheCollectorLogsOtherTypesAndDropsUnknownMetrics) {
  TavrellPlugin::collect_message(bytes_of(metric_message("duration", "9", 201)));
  queue("9", "throughput");
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(1);
  pack_text(packer, "msgName");
  pack_text(packer, "Nameless");
  TavrellPlugin::collect_message(spk::Bytes(buffer.data(), buffer.data() + buffer.size()));
  std::vector<std::string> unknown;
  for (const std::string& line : error_logs())
    if (line.find("received unknown message") != std::string::npos) unknown.push_back(line);
  EXPECT_EQ(unknown,
            (std::vector<std::string>{"TavrellPlugin::sample_collector(): received unknown message 201 TavrellMetric",
                                      "TavrellPlugin::sample_collector(): received unknown message 0 Nameless"}));
  EXPECT_EQ(TavrellPlugin::queued_values("throughput"), 0u);
  EXPECT_EQ(TavrellPlugin::queued_values("duration"), 0u);
  EXPECT_THROW(TavrellPlugin::collect_message(bytes_of("\x91")), RuntimeException);
}

// Over NATS, in a fresh process (values arrive at any moment, and its queue is its own): a plain
// publisher's metric message that came before the window starts becomes the window's report; a
// message that does not decode goes to the engine and the collector goes on.
class TavrellOverNats : public TavrellTest {};

TEST_F(TavrellOverNats, AValuePublishedBeforePhaseZeroIsReportedAtTheWindowsEnd) {
  const std::string url = server().url();
  EXPECT_IN_FRESH_PROCESS({
    CHILD_CHECK(spk::init(url));
    TavrellPlugin plugin;  // starts the collector
    plugin.set_metric_parameter("latency", "type", "duration");
    CHILD_CHECK(wait_for([] { return receive_subscribed(TavrellPlugin::kSubject); }, 5s));
    {
      RepeatingPublisher garbage(url, TavrellPlugin::kSubject, "\xc1", 50ms);
      RepeatingPublisher publisher(url, TavrellPlugin::kSubject, metric_message("duration", "42.5"));
      CHILD_CHECK(wait_for([] { return TavrellPlugin::queued_values("duration") > 0; }, 5s));
      CHILD_CHECK(garbage.wait_for_more(1));
    }
    RecordingSink sink;
    plugin.sample_system(&sink, 0);
    plugin.sample_system(&sink, 1);
    CHILD_CHECK(sink.samples.size() == 1 && sink.samples[0].metric == "latency" && sink.samples[0].text == "42.5");
    auto decode_failure_signalled = [] {
      for (const std::string& task : engine_control::signalled_tasks())
        if (task.find("TavrellPlugin::sample_collector: TavrellPlugin: cannot decode message: ") == 0) return true;
      return false;
    };
    CHILD_CHECK(wait_for(decode_failure_signalled, 5s));
    spk::stop();
  });
}

// A type outlives its object, and so do its queued values; however many come after, one waits.
TEST(TavrellPluginProcess, TypesAreDefinedOncePerProcessAndValuesQueueOnlyOnceDefined) {
  EXPECT_IN_FRESH_PROCESS({
    queue("early");
    CHILD_CHECK(TavrellPlugin::queued_values("duration") == 0);
    auto* first = new TavrellPlugin;
    first->set_metric_parameter("a", "type", "duration");
    queue("defined");
    CHILD_CHECK(TavrellPlugin::queued_values("duration") == 1);
    delete first;
    TavrellPlugin second;
    CHILD_CHECK(exception_text([&] { second.set_metric_parameter("b", "type", "duration"); }) ==
                "TavrellPlugin: multiple definitions of metric type: \"duration\".");
    CHILD_CHECK(TavrellPlugin::queued_values("duration") == 1);
    for (int i = 0; i < 1000; ++i) queue("after the object");
    CHILD_CHECK(TavrellPlugin::queued_values("duration") == 1);
    CHILD_CHECK(TavrellPlugin::received_values() == 1001);
  });
}

// Without the process's connection the collector tells the engine once, then tries again and
// starts once the engine has connected.
TEST(TavrellPluginProcess, TheCollectorWaitsForTheEnginesConnection) {
  if (testsupport::FindNatsServer().empty()) GTEST_SKIP() << "nats-server is not installed";
  // The child runs this test again from its start: it takes the parent's server from the
  // environment instead of starting one that nobody would stop.
  const char* const kUrlVariable = "TAVRELL_TEST_CHILD_NATS_URL";
  testsupport::NatsServer server;
  const char* inherited = std::getenv(kUrlVariable);
  if (inherited == nullptr) {
    std::string why;
    ASSERT_TRUE(server.Start(&why)) << why;
    ::setenv(kUrlVariable, server.url().c_str(), 1);
  }
  const std::string url = inherited != nullptr ? inherited : server.url();
  EXPECT_IN_FRESH_PROCESS({
    auto* plugin = new TavrellPlugin;
    plugin->set_metric_parameter("wait", "type", "duration");
    const std::string expected = "TavrellPlugin::sample_collector: TavrellPlugin: nats server is not available";
    CHILD_CHECK(wait_for([&] { return !engine_control::signalled_tasks().empty(); }, 5s));
    std::this_thread::sleep_for(2500ms);  // two more attempts
    CHILD_CHECK(engine_control::signalled_tasks() == std::vector<std::string>{expected});
    CHILD_CHECK(spk::init(url));
    CHILD_CHECK(wait_for([] { return receive_subscribed(TavrellPlugin::kSubject); }, 5s));
    {
      RepeatingPublisher publisher(url, TavrellPlugin::kSubject, metric_message("duration", "7"));
      RecordingSink sink;
      CHILD_CHECK(wait_for([] { return TavrellPlugin::queued_values("duration") > 0; }, 5s));
      plugin->sample_system(&sink, 1);
      CHILD_CHECK(sink.samples.size() == 1 && sink.samples[0].text == "7");
    }
    spk::stop();
  });
  ::unsetenv(kUrlVariable);
}

}  // namespace
}  // namespace tavrelltest
