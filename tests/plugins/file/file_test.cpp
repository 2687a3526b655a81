// probe-file on real files in a temporary directory, with a clock of the test's own for the
// rewritten-file check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file/file_metrics.h"
#include "file/file_reader.h"
#include "support/allocation_meter.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testsupport::AllocationMeter;
using testsupport::EngineFixture;
using testsupport::RecordingSink;
using testsupport::Sample;
using testsupport::TempDir;

namespace {

// The plugin takes its time from a callback that returns now_, so tests move the clock by changing
// now_ instead of sleeping.
class File : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
  }

  // Writes path with content and gives it modification time `second` (seconds since the epoch).
  std::string write(const std::string& name, const std::string& content, int64_t second = 1000) {
    std::string path = dir_.write(name, content);
    touch(path, second);
    return path;
  }
  // utimensat sets both the access and the modification time. A failed ASSERT returns only from
  // this helper.
  static void touch(const std::string& path, int64_t second) {
    struct timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // An empty type or query is not set, so the plugin keeps its defaults (type "plaintext").
  void configure(const std::string& metric, const std::string& path, const std::string& type = "",
                 const std::string& query = "") {
    plugin_->set_metric_parameter(metric, "path", path);
    if (!type.empty()) plugin_->set_metric_parameter(metric, "type", type);
    if (!query.empty()) plugin_->set_metric_parameter(metric, "query", query);
  }

  std::vector<Sample> sample(int phase = 1) {
    RecordingSink sink;
    plugin_->sample_system(&sink, phase);
    return sink.samples;
  }

  // The text of the one sample of a phase-1 call, or the exception's text prefixed by "!".
  std::string sample_text() {
    try {
      auto samples = sample();
      // A count other than one comes back as "?N samples", so the mismatch shows in the compared
      // text.
      if (samples.size() != 1) return "?" + std::to_string(samples.size()) + " samples";
      EXPECT_TRUE(samples[0].is_text);
      return samples[0].text;
    } catch (const std::exception& e) {
      return std::string("!") + e.what();
    }
  }

  TempDir dir_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
  std::unique_ptr<FilePlugin> plugin_;
};

// After colour codes are removed, the first blank-separated word is reported. An empty or
// all-blank file reports an empty text.
TEST_F(File, PlainTextReportsTheFirstWord) {
  struct Case {
    const char* content;
    const char* value;
  } cases[] = {
      {"  42 17\n", "42"},           {"", ""}, {"\n\t \n", ""}, {"3.25", "3.25"},
      {"\x1b[31m7\x1b[0m\r\n", "7"},  // colour codes removed
      {"one\ttwo", "one"},
  };
  for (const auto& c : cases) {
    // A new plugin per case keeps "m" to one path and to the newest content.
    plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
    configure("m", write("v.txt", c.content));
    EXPECT_EQ(sample_text(), c.value) << c.content;
  }
  // "t" joins the plugin left from the last case, so "m" comes first and "t" second.
  configure("t", write("t.txt", "5 6"), "text");  // "text" reads like "plaintext"
  auto samples = sample();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].metric, "t");
  EXPECT_EQ(samples[1].text, "5");
}

// Only a string at the pointer is reported. A missing member or index gives an empty text, and
// trailing blanks, CR and LF are cut while leading blanks stay. A number or a root array throws a
// type error. Trailing text, a NUL at byte 10 after the 9-byte document, and a pointer with no
// leading '/' throw parse errors.
TEST_F(File, JsonReportsTheStringAtThePointer) {
  struct Case {
    std::string content;
    const char* query;
    const char* value;  // "!..." : the exception text starts so
  } cases[] = {
      {R"({"a":{"b":"3.5"}})", "/a/b", "3.5"},
      {R"({"a":{"b":"3.5"}})", "/a/c", ""},
      {R"({"a":{"b":"  x \r\n"}})", "/a/b", "  x"},  // leading blanks stay
      {R"({"a":["p","q"]})", "/a/1", "q"},
      {R"({"a":["p","q"]})", "/a/5", ""},
      {R"({"a":{"b":3.5}})", "/a/b", "!JSON Exception: [json.exception.type_error.302]"},
      {R"(["x"])", "/0", "!JSON Exception: [json.exception.type_error.306]"},
      {R"({"a": )", "/a", "!JSON Exception: [json.exception.parse_error.101]"},
      {R"({"a":"x"} trailing)", "/a", "!JSON Exception: [json.exception.parse_error.101]"},
      {std::string(R"({"a":"x"})") + '\0' + R"({"a":"y"})", "/a",
       "!JSON Exception: [json.exception.parse_error.101] parse error at byte 10: syntax error: a NUL byte is not "
       "JSON"},
      {R"({"a":"x"})", "a", "!JSON Exception: [json.exception.parse_error.107]"},
      // Well formed, but nested deeper than any real status file.
      {R"({"a":"x","b":)" + std::string(200, '[') + std::string(200, ']') + "}", "/a",
       "!JSON Exception: [json.exception.parse_error.101] parse error at byte 141: nested deeper than 128 arrays and "
       "objects"},
  };
  for (const auto& c : cases) {
    plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
    configure("m", write("v.json", c.content), "json", c.query);
    std::string got = sample_text();
    if (c.value[0] == '!')
      EXPECT_THAT(got, StartsWith(c.value)) << c.content << " " << c.query;
    else
      EXPECT_EQ(got, c.value) << c.content << " " << c.query;
  }
}

// A JSON file of nothing but "[" costs one sample about its own size in memory, not the
// gigabytes that building every level would take. The peak is printed for the record.
TEST_F(File, ADeeplyNestedJsonFileCostsBoundedMemory) {
  constexpr size_t kSize = 8u << 20;
  configure("m", write("deep.json", std::string(kSize, '[')), "json", "/a");
  AllocationMeter meter;
  std::string got = sample_text();
  size_t peak = meter.peak_bytes();
  std::printf("[ measured ] %zu bytes of [: %zu bytes held at the peak of one sample\n", kSize, peak);
  // Here the 129th '[' is at byte 129, so parsing stops long before the 8 MiB end of the file.
  EXPECT_EQ(got,
            "!JSON Exception: [json.exception.parse_error.101] parse error at byte 129: nested deeper than 128 arrays "
            "and objects");
  // The peak must stay below twice the file size.
  EXPECT_LT(peak, 2 * kSize);
}

// The first check records the file's time. 500 ms later is within the interval, so no check runs.
// At 2 s the time is unchanged, so sampling throws and logs once at level 4. A failed check stores
// nothing, so the next sample checks again.
TEST_F(File, AFileNotRewrittenSinceTheLastCheckFails) {
  std::string path = write("v.txt", "1", 1000);
  configure("m", path);
  const std::string stale =
      "!File metric m: the metric value was not written to file (" + path + "), file timestamp not updated";

  EXPECT_EQ(sample_text(), "1");  // the first check records the time
  now_ += 500ms;
  EXPECT_EQ(sample_text(), "1");  // within the interval: no check
  now_ += 1500ms;
  EXPECT_EQ(sample_text(), stale);
  EXPECT_EQ(count_logged(4, stale.substr(1)), 1);
  now_ += 10ms;
  EXPECT_EQ(sample_text(), stale);  // nothing was stored: checked again

  // Writing with a new modification time, 1001, lets the check pass, and the interval restarts
  // from this pass.
  write("v.txt", "2", 1001);
  EXPECT_EQ(sample_text(), "2");
  // The interval is measured from the last check that passed, and its bound is inclusive.
  now_ += FilePlugin::kCheckInterval;
  EXPECT_EQ(sample_text(), "2");
  now_ += 1ns;
  EXPECT_EQ(sample_text(), stale);
}

// Each metric keeps its own check time, so both pass once the file's time has moved on.
TEST_F(File, TwoMetricsOnOneFileCheckItIndependently) {
  std::string path = write("v.txt", "9");
  configure("a", path);
  configure("b", path);
  EXPECT_EQ(sample().size(), 2u);
  now_ += 2s;
  touch(path, 2000);
  EXPECT_EQ(sample().size(), 2u);
}

TEST_F(File, WhatCannotBeStatOrReadFails) {
  std::string missing = dir_.path() + "/missing.txt";
  configure("m", missing);
  // The stat error carries the system error message.
  EXPECT_EQ(sample_text(), "!File metric m: could not stat file " + missing + ": No such file or directory");

  // Neither a FIFO nor a device may hold the sampling thread: only regular files are read.
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a device and a directory are all refused by type before any read.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.path()}) {
    plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
    configure("m", path);
    EXPECT_EQ(sample_text(), "!File metric m: " + path + " is not a regular file (only regular files are read)");
  }

  // A regular file over the size cap (sparse: takes no room).
  std::string big = write("big.txt", "1");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxMetricFileSize) + 1), 0);
  plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
  configure("m", big);
  EXPECT_EQ(sample_text(),
            "!File metric m: " + big + " is larger than 16777216 bytes (only files up to that size are read)");
  // The sample at the assertion above logged once and the one inside this line logs again, so the
  // count is 2.
  EXPECT_EQ(count_logged(4, sample_text().substr(1)), 2);
}

TEST_F(File, TheReaderRefusesAPathSwappedForAFifoAfterTheStat) {
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string content = "x";
  // On a FIFO the reader returns kNotRegular without blocking and clears the buffer ("x" becomes
  // "").
  EXPECT_EQ(read_regular_file(fifo, content), ReadOutcome::kNotRegular);
  EXPECT_EQ(content, "");
  EXPECT_EQ(read_regular_file(dir_.path() + "/none", content), ReadOutcome::kCannotOpen);
  std::string path = write("v.txt", "12345");
  // The size limit is inclusive: a 5-byte file exceeds 4 but fits 5.
  EXPECT_EQ(read_regular_file(path, content, 4), ReadOutcome::kTooLarge);
  EXPECT_EQ(read_regular_file(path, content, 5), ReadOutcome::kRead);
  EXPECT_EQ(content, "12345");
}

// An open failure gives an empty text, not an exception. As root the open would succeed, so the
// test is skipped.
TEST_F(File, AFileThatCannotBeOpenedReportsAnEmptyText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a file of mode 0000";
  std::string path = write("v.txt", "5");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  configure("m", path);
  EXPECT_EQ(sample_text(), "");
}

TEST_F(File, PathsAreExpandedFromTheEnvironment) {
  ::setenv("KNARVEL_FILE_TEST_DIR", dir_.path().c_str(), 1);
  ::unsetenv("KNARVEL_FILE_TEST_UNSET");
  // Expansion follows the shell-variable rules: an unset name becomes empty, and $(id) is left
  // unrun.
  EXPECT_EQ(FilePlugin::render_metric_path("$KNARVEL_FILE_TEST_DIR/v.txt"), dir_.path() + "/v.txt");
  EXPECT_EQ(FilePlugin::render_metric_path("${KNARVEL_FILE_TEST_UNSET}/v.txt"), "/v.txt");
  EXPECT_EQ(FilePlugin::render_metric_path("/a/$(id)"), "/a/$(id)");
  write("v.txt", "8");
  configure("m", "${KNARVEL_FILE_TEST_DIR}/v.txt");
  EXPECT_EQ(sample_text(), "8");
  // A good sample logs one level-0 line with the metric, its value and the expanded path.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].level, 0);
  EXPECT_EQ(logs()[0].text, "[file] metric 'm': 8 (" + dir_.path() + "/v.txt)");
  ::unsetenv("KNARVEL_FILE_TEST_DIR");
}

TEST_F(File, FieldsAreCheckedWhenSet) {
  // type: not logged, the stored type is unchanged.
  try {
    // RuntimeErrorException is caught first, so a logged error is told apart from the plain one
    // even if it derives from RuntimeException.
    plugin_->set_metric_parameter("m", "type", "xml");
    FAIL();
  } catch (const RuntimeErrorException&) {
    FAIL() << "must not be the logged error";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ(e.what(),
                 "file.metric.plugin: unsupported file format: \"xml\". Supported format(s): plaintext and json.");
  }
  EXPECT_TRUE(error_logs().empty());
  // The refused type is not stored, so the default "plaintext" remains.
  EXPECT_EQ(plugin_->metrics().at("m").type, "plaintext");

  struct Case {
    const char* field;
    const char* text;
  } cases[] = {{"path", "m: path not specified"}, {"query", "m: query not specified"}};
  for (const auto& c : cases) {
    try {
      // An empty path or query throws RuntimeErrorException and is logged once at level 4.
      plugin_->set_metric_parameter("m", c.field, "");
      FAIL() << c.field;
    } catch (const RuntimeErrorException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(count_logged(4, c.text), 1);
  }

  // An unknown field is logged with the accepted field list, not thrown.
  plugin_->set_metric_parameter("m", "colour", "red");
  EXPECT_EQ(count_logged(4,
                         "metric \"m.colour\": invalid field. Available fields are: \"aggregated\", "
                         "\"normalize_by\", \"path\", \"query\", \"type\"."),
            1);
  try {
    // A kind naming another plugin fails an assertion with PanicException, while "file" is
    // accepted.
    plugin_->set_metric_parameter("m", "kind", "shell");
    FAIL();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(),
                 "[file_metrics:85] assertion failed: file plugin: inconsistent plugin name in invocation: shell");
  }
  plugin_->set_metric_parameter("m", "kind", "file");
  EXPECT_EQ(plugin_->get_name(), "file");
}

TEST_F(File, ParametersThatDoNotFitTheTypeFailAtSampling) {
  std::string text = write("v.txt", "1");
  std::string json = write("v.json", R"({"a":"1"})");
  // A query on plaintext, or json without one, passes when set but throws at sampling, and the
  // json failure is also logged.
  configure("p", text, "plaintext", "/a");
  EXPECT_EQ(sample_text(), "!p: incorrect file metric parameters");
  plugin_ = std::make_unique<FilePlugin>([this] { return now_; });
  configure("j", json, "json");
  EXPECT_EQ(sample_text(), "!j: incorrect json file metric parameters");
  EXPECT_EQ(count_logged(4, "j: incorrect json file metric parameters"), 1);
}

TEST_F(File, PhaseRuleAndEstimator) {
  configure("a", write("a.txt", "1"));
  configure("b", dir_.path() + "/missing");  // would fail if it were stat'ed
  // Phase 0 samples only aggregated metrics, so "b" is never stat'ed here.
  EXPECT_TRUE(sample(0).empty());
  plugin_->set_metric_parameter("a", "aggregated", "true");
  auto samples = sample(0);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].metric, "a");
  EXPECT_TRUE(samples[0].aggregated);

  // With the estimator off, phase 1 samples nothing.
  engine_control::set_estimator_enabled(false);
  EXPECT_TRUE(sample(1).empty());
  engine_control::set_estimator_budget(1);  // a is sampled, the loop stops before b
  // Moving the clock 2 s and touching a.txt lets a's rewritten-file check pass.
  now_ += 2s;
  touch(dir_.path() + "/a.txt", 3000);
  EXPECT_EQ(sample(1).size(), 1u);
}

// create_object returns a plugin named "file", which destroy_object releases. for_each_metric
// visits names sorted, "a" before "b", whatever order they were set in.
TEST_F(File, CreateObjectMakesAFilePlugin) {
  MetricsPlugin* plugin = create_object();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->get_name(), "file");
  std::vector<std::string> names;
  plugin->set_metric_parameter("b", "path", "/x");
  plugin->set_metric_parameter("a", "path", "/x");
  plugin->for_each_metric([&](const std::string& n) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  destroy_object(plugin);
}

}  // namespace
