// probe-prometheus against an in-process plain-HTTP service on a loopback port, which records
// each request's target and answers with the two API shapes and with errors.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "flood_service.h"
#include "http_fake.h"
#include "prometheus/prometheus_metrics.h"
#include "prometheus/prometheus_reply.h"
#include "stalling_service.h"
#include "support/allocation_meter.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::AllocationMeter;
using testsupport::EngineFixture;
using testsupport::RecordingSink;
using testsupport::Sample;
using testsupport::TempDir;

namespace {

// Builds a FakeReply with the given status and a JSON content type; its last field is zero
// milliseconds.
fakes::FakeReply json_reply(std::string body, int status = 200) {
  return {status, "application/json", std::move(body), std::chrono::milliseconds(0)};
}

// The value is spliced in raw, so a caller passes "\"12.5\"" for a JSON string or a bare 2.5 for a
// JSON number. The result holds one vector element.
std::string promql_reply(const std::string& value) {
  return R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1700000000.5,)" + value +
         "]}]}}";
}

// One group of a Pushgateway listing, as pushed by job: its labels, the Pushgateway's own
// push times, and the gauge with value (JSON text) when gauge is given.
std::string pushgateway_group(const std::string& job, const std::string& gauge = "", const std::string& value = "") {
  // Every group carries push_time_seconds, so a group without the requested gauge is still a
  // non-empty object with a GAUGE entry.
  std::string group = R"({"labels":{"job":")" + job +
                      R"("},"push_time_seconds":{"type":"GAUGE","metrics":[{"labels":{},"value":"1.7e+09"}]})";
  // The value is spliced in raw, as in promql_reply.
  if (!gauge.empty())
    group += R"(,")" + gauge + R"(":{"help":"h","type":"GAUGE","metrics":[{"labels":{},"value":)" + value + "}]}";
  return group + "}";
}

std::string pushgateway_listing(const std::vector<std::string>& groups) {
  std::string data;
  // A comma goes only between entries: {x, y} gives [x,y], and an empty list gives [].
  for (const auto& group : groups) data += (data.empty() ? "" : ",") + group;
  return R"({"status":"success","data":[)" + data + "]}";
}

// A listing with a single group whose job is "j".
std::string pushgateway_reply(const std::string& gauge, const std::string& value) {
  return pushgateway_listing({pushgateway_group("j", gauge, value)});
}

// Epoch milliseconds, the unit in which the rendered {{start_time}} and {{end_time}} are compared.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a fresh loopback FakeService and a fresh plugin. Tests that need other settings
// replace plugin_ themselves.
class Prometheus : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    service_ = std::make_unique<fakes::FakeService>();
    plugin_ = std::make_unique<PrometheusPlugin>();
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, plugin first.
    plugin_.reset();
    service_.reset();
    EngineFixture::TearDown();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(service_->port()); }

  // wait_time defaults to 5ms, so each phase-1 sample takes at least that long, as the 20ms check
  // in the first promql test shows.
  void promql(const std::string& metric, const std::string& query, const std::string& wait = "5ms") {
    plugin_->set_metric_parameter(metric, "type", "promql");
    plugin_->set_metric_parameter(metric, "host", host());
    plugin_->set_metric_parameter(metric, "query", query);
    plugin_->set_metric_parameter(metric, "wait_time", wait);
  }
  // No wait_time here: a pushgateway record carrying one is refused at sampling, as
  // RecordsAreCheckedBeforeEachSample shows.
  void pushgateway(const std::string& metric, const std::string& gauge) {
    plugin_->set_metric_parameter(metric, "type", "pushgateway");
    plugin_->set_metric_parameter(metric, "host", host());
    plugin_->set_metric_parameter(metric, "guage_metric", gauge);
  }

  // Phase defaults to 1. Exceptions from sample_system pass straight through to the caller.
  std::vector<Sample> sample(int phase = 1) {
    RecordingSink sink;
    plugin_->sample_system(&sink, phase);
    return sink.samples;
  }
  // The value of the one sample of a phase-1 call.
  double sample_value() {
    auto samples = sample();
    EXPECT_EQ(samples.size(), 1u);
    // The -1 only comes after the EXPECT has already failed, so an empty result never reads past
    // the vector.
    return samples.empty() ? -1 : samples[0].value;
  }
  // The text of the exception that a phase-1 call raises ("" when none).
  std::string sample_failure() {
    // Catches anything derived from std::exception. A test expecting a failure text gets "" when
    // nothing was thrown.
    try {
      sample();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The decoded query value of the last request.
  std::string last_query() {
    auto requests = service_->requests();
    if (requests.empty()) return "";
    const std::string& target = requests.back().target;
    auto at = target.find("?query=");
    // 7 is the length of "?query=", and the rest of the target is percent-decoded. A target
    // without "?query=", or no request at all, gives "".
    return at == std::string::npos ? "" : fakes::percent_decode(target.substr(at + 7));
  }

  std::unique_ptr<fakes::FakeService> service_;
  std::unique_ptr<PrometheusPlugin> plugin_;
};

TEST(PrometheusHost, SplitsAtTheLastColonFollowedByDigitsOnly) {
  // Each case holds the input text, the expected host and the expected port. The port is 80 when
  // none splits off, and only the last colon counts, so "a:b:9090" keeps "a:b" as the host.
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"prom.example:9090", "prom.example", 9090},
      {"prom.example", "prom.example", 80},
      {"a:b:9090", "a:b", 9090},
      {"prom:90a", "prom:90a", 80},  // no match: the whole text is the host
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"h:65535", "h", 65535},
  };
  for (const auto& c : cases) {
    HostPort split = split_host_port(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
  }
  // Refused inputs: an empty or zero port, a port past 65535, one too large for 32 bits, a blank,
  // a CR LF pair, and a 2000-character host.
  for (const std::string& bad : std::vector<std::string>{"prom:", "prom:0", "prom:65536", "prom:99999999999", "a b:80",
                                                         "a\r\nX: y:80", std::string(2000, 'a') + ":80"})
    EXPECT_ANY_THROW(split_host_port(bad)) << bad;
}

TEST_F(Prometheus, PromqlQueryIsRenderedOverTheWindowAndSentAsOneQueryValue) {
  // The label value holds characters that need percent-encoding, {{other}} is no known
  // placeholder, and "#%+" follows the last placeholder.
  promql("m", "sum(rate(x{a=\"b&c\"}[{{duration}}ms])) + {{start_time}} + {{end_time}} + {{other}} #%+", "20ms");
  service_->set_default_reply(json_reply(promql_reply("\"12.5\\n\"")));
  // before and started bracket the phase-0 call, so the recorded window start can be bounded
  // below.
  int64_t before = now_ms();
  EXPECT_TRUE(sample(0).empty());  // not aggregated: only the window's start is taken
  int64_t started = now_ms();
  auto t0 = std::chrono::steady_clock::now();
  // The reply text "12.5\n" parses to 12.5 despite the trailing newline.
  EXPECT_EQ(sample_value(), 12.5);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));  // the wait

  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Encoding: ( becomes %28, { %7B, = %3D, " %22, & %26 and [ %5B. Keeping the & encoded keeps the
  // label value inside one query parameter.
  EXPECT_THAT(requests[0].target, StartsWith("/api/v1/query?query=sum%28rate%28x%7Ba%3D%22b%26c%22%7D%5B"));
  std::string query = last_query();
  long long duration = 0, start = 0, end = 0;
  // The three numbers are not known in advance, so they are read back first and then the whole
  // text is checked against them.
  ASSERT_EQ(std::sscanf(query.c_str(), "sum(rate(x{a=\"b&c\"}[%lldms])) + %lld + %lld", &duration, &start, &end), 3)
      << query;
  // {{other}} renders as "nan", and the text after the last placeholder is kept verbatim.
  EXPECT_EQ(query, "sum(rate(x{a=\"b&c\"}[" + std::to_string(duration) + "ms])) + " + std::to_string(start) + " + " +
                       std::to_string(end) + " + nan #%+");
  // start lies between the clock readings before and after the phase-0 call, so it is that call's
  // instant.
  EXPECT_GE(start, before);
  EXPECT_LE(start, started);
  EXPECT_GE(end, start);
  // The window plus the wait, in whole ms (each term truncated on its own).
  EXPECT_GE(duration, end - start + 20 - 1);
  EXPECT_LE(duration, end - start + 20 + 1);

  // The level-1 log shows the query and the response with the body's backslash doubled, so the
  // reply's \n appears as \\n.
  EXPECT_EQ(count_logged(1, "prometheus: query: '" + query + "', response: '" + promql_reply("\"12.5\\\\n\"") + "'"),
            1);
  // Level 0 gets the parsed value under the metric's name.
  EXPECT_EQ(count_logged(0, "[prometheus] metric 'm': 12.5"), 1);
}

TEST_F(Prometheus, AnAggregatedQueryAtTheWindowStartDescribesThatInstant) {
  promql("m", "{{start_time}} {{end_time}} {{duration}}", "7ms");
  plugin_->set_metric_parameter("m", "aggregated", "true");
  service_->set_default_reply(json_reply(promql_reply("\"1\"")));
  // With aggregated set, phase 0 already sends the query and reports a sample.
  ASSERT_EQ(sample(0).size(), 1u);
  std::string query = last_query();
  auto blank = query.find(' ');
  std::string start = query.substr(0, blank);
  // start and end render equal, and duration is only the 7ms wait.
  EXPECT_EQ(query, start + " " + start + " 7");  // not the epoch, not the previous window
  // Within the last minute, so start is the present instant rather than 0.
  EXPECT_GT(std::stoll(start), now_ms() - 60000);
}

TEST_F(Prometheus, PushgatewayGaugeIsReadFromTheOneGroupThatHoldsIt) {
  pushgateway("m", "jobs_done");
  service_->set_default_reply(json_reply(pushgateway_reply("jobs_done", "\"42\"")));
  // The gauge's value text "42" becomes 42.
  EXPECT_EQ(sample_value(), 42);
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A pushgateway record asks for the whole listing, with no query part.
  EXPECT_EQ(requests[0].target, "/api/v1/metrics");
  // Unlike promql, a pushgateway sample logs nothing at level 1.
  EXPECT_TRUE(std::none_of(logs().begin(), logs().end(), [](const auto& r) { return r.level == 1; }));

  // A Pushgateway lists its groups in a different order at every request: whatever the order,
  // the same value, and never one of several groups picked by its place in the listing.
  struct Case {
    // One listing scenario and its expected outcome.
    const char* name;
    std::vector<std::string> groups;
    double value;        // NaN: none
    int holding_groups;  // named in a warning when more than one
  } cases[] = {
      {"one group without the gauge", {pushgateway_group("a")}, NAN, 0},
      {"the holder among others",
       {pushgateway_group("a"), pushgateway_group("b", "g", "\"7\""), pushgateway_group("c", "h", "\"8\"")},
       7,
       1},
      {"beside a group that is not an object", {"17", pushgateway_group("b", "g", "\"7\"")}, 7, 1},
      {"no holder", {pushgateway_group("a"), pushgateway_group("b", "h", "\"8\"")}, NAN, 0},
      {"two holders",
       {pushgateway_group("a", "g", "\"42\""), pushgateway_group("b", "g", "\"99\""), pushgateway_group("c")},
       NAN,
       2},
      {"three holders, one value",
       {pushgateway_group("a", "g", "\"1\""), pushgateway_group("b", "g", "\"1\""),
        pushgateway_group("c", "g", "\"1\"")},
       NAN,
       3},
  };
  // A fresh plugin whose metric m asks for gauge g, the name the cases use.
  plugin_ = std::make_unique<PrometheusPlugin>();
  pushgateway("m", "g");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> groups = c.groups;
    // Each case runs once as listed and once reversed. groups is reversed in place, so the second
    // pass sees the opposite order.
    for (bool reversed : {false, true}) {
      if (reversed) std::reverse(groups.begin(), groups.end());
      engine_control::clear_captured_logs();
      service_->set_default_reply(json_reply(pushgateway_listing(groups)));
      // Two or more holders give NaN even when they agree, as in "three holders, one value".
      // Entries that are not objects are passed over.
      double value = sample_value();
      if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(value)) << value;
      else
        EXPECT_EQ(value, c.value);
      // The warning carries the holder count. It is logged at level 3, once per sample, and only
      // when more than one group holds the gauge.
      std::string warning = "PrometheusPlugin: metric m: the gauge 'g' is in " + std::to_string(c.holding_groups) +
                            " groups of the Pushgateway, none taken";
      EXPECT_EQ(count_logged(3, warning), c.holding_groups > 1 ? 1 : 0);
      // Neither a missing gauge nor several holders counts as an error.
      EXPECT_TRUE(error_logs().empty());
    }
  }
}

TEST_F(Prometheus, RepliesWithoutATextValueAreNaN) {
  struct Case {
    bool pushgateway;
    std::string body;
    bool logged;  // the walk failed with a JSON error
  } cases[] = {
      {false, R"({"data":{"result":[]}})", false},
      {false, R"({"data":{"result":[{"metric":{}}]}})", false},
      {false, R"({"data":{"result":[{"value":[1,2.5]}]}})", false},  // a number, not a text
      {false, R"({"data":{"result":[{"value":[1]}]}})", false},
      {false, R"({"data":null})", false},
      {false, R"({})", false},
      {false, R"({"data":{"result":[{"value":"x"}]}})", true},  // index into a text
      {false, R"({"data":[1]})", true},                         // member of an array
      {false, "not json\n", true},
      {false, promql_reply("\"7\"") + std::string("\0junk", 5), true},  // the whole body must be JSON
      // Well formed, but nested deeper than any real reply.
      {false, R"({"data":{"result":[{"value":[1,"5"]}]},"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       true},
      {true, R"({"data":[{"other":{}}]})", false},
      {true, R"({"data":[{"g":{"metrics":[{"value":null}]}}]})", false},
      {true, R"({"data":{"g":1}})", true},
  };
  // A fresh plugin per case, so no record or client from the previous case carries over.
  for (const auto& c : cases) {
    plugin_ = std::make_unique<PrometheusPlugin>();
    if (c.pushgateway)
      pushgateway("m", "g");
    else
      promql("m", "up", "1ms");
    engine_control::clear_captured_logs();
    service_->set_default_reply(json_reply(c.body));
    // Every case gives NaN; the cases differ only in whether a JSON error is logged.
    EXPECT_TRUE(std::isnan(sample_value())) << c.body;
    auto errors = error_logs();
    // Exactly one error per failed walk, and none when a value is merely absent, null or a JSON
    // number.
    EXPECT_EQ(errors.size(), c.logged ? 1u : 0u) << c.body;
    if (c.logged && !errors.empty()) {
      EXPECT_THAT(errors[0], StartsWith("PrometheusPlugin: error parsing metric response: [json.exception."));
      // The logged error embeds reply_excerpt of the body, so the NUL-laden and the deeply nested
      // bodies are quoted through the same helper.
      EXPECT_THAT(errors[0], HasSubstr(reply_excerpt(c.body)));
    }
  }
}

TEST_F(Prometheus, ValueTextsBecomeNumbers) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"\"NaN\"", NAN}, {"\"+Inf\"", INFINITY}, {"\"12.5\\n\"", 12.5}, {"\"\"", NAN}, {"\"0x10\"", 16}};
  // One plugin serves all cases; each sample queries again and gets the new default reply.
  promql("m", "up", "1ms");
  for (const auto& c : cases) {
    service_->set_default_reply(json_reply(promql_reply(c.text)));
    double value = sample_value();
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(value)) << c.text;
    else
      EXPECT_EQ(value, c.value) << c.text;
  }
}

// A non-200 reply raises a plain RuntimeException. A string "error" member follows ": "; a
// non-JSON body follows ", " with \n, \r and NUL escaped; otherwise nothing follows the status.
TEST_F(Prometheus, StatusesOtherThan200RaiseTheMetricError) {
  struct Case {
    bool pushgateway;
    fakes::FakeReply reply;
    std::string text;
  } cases[] = {
      {false, json_reply(R"({"status":"error","error":"parse error at char 3"})", 400),
       "PrometheusPlugin: metric error: query: 'up', status: 400: parse error at char 3"},
      {false, json_reply(R"({"status":"error"})", 422), "PrometheusPlugin: metric error: query: 'up', status: 422"},
      {false, json_reply(R"({"error":7})", 422), "PrometheusPlugin: metric error: query: 'up', status: 422"},
      {false, json_reply(R"({"error":"two\nlines"})", 400),
       "PrometheusPlugin: metric error: query: 'up', status: 400: two\\nlines"},
      {false, json_reply(R"({"error":"x"})" + std::string("\0junk", 5), 400),
       "PrometheusPlugin: metric error: query: 'up', status: 400, {\"error\":\"x\"}\\x00junk"},
      // A JSON reply that is not JSON is quoted like any other body, not echoed raw.
      {false, json_reply("oops\n[error] forged line", 502),
       "PrometheusPlugin: metric error: query: 'up', status: 502, oops\\n[error] forged line"},
      {false,
       {503, "text/plain", "down\r\n", std::chrono::milliseconds(0)},
       "PrometheusPlugin: metric error: query: 'up', status: 503, down\\r\\n"},
      {false,
       {500, "text/plain", "", std::chrono::milliseconds(0)},
       "PrometheusPlugin: metric error: query: 'up', status: 500"},
      {true,
       {404, "text/plain", "no such page", std::chrono::milliseconds(0)},
       "PrometheusPlugin: metric error: url: /api/v1/metrics, status: 404, no such page"},
  };
  for (const auto& c : cases) {
    plugin_ = std::make_unique<PrometheusPlugin>();
    if (c.pushgateway)
      pushgateway("m", "g");
    else
      promql("m", "up", "1ms");
    service_->set_default_reply(c.reply);
    // Handlers are tried in order, so a RuntimeErrorException is caught and failed before the
    // general handler sees it.
    try {
      sample();
      ADD_FAILURE() << c.text;
    } catch (const RuntimeErrorException&) {
      ADD_FAILURE() << "must not be the logged error: " << c.text;
    } catch (const RuntimeException& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // A long body is cut.
  plugin_ = std::make_unique<PrometheusPlugin>();
  pushgateway("m", "g");
  // A 5000-byte body is cut to its first 1024 bytes plus "...".
  service_->set_default_reply({500, "text/plain", std::string(5000, 'z'), std::chrono::milliseconds(0)});
  EXPECT_EQ(sample_failure(),
            "PrometheusPlugin: metric error: url: /api/v1/metrics, status: 500, " + std::string(1024, 'z') + "...");
  // None of these failures is logged at error level; they reach the caller only as exceptions.
  EXPECT_TRUE(error_logs().empty());
}

TEST_F(Prometheus, NoResponseIsTheAccessFailure) {
  // A loopback port with no listener, so the connection itself fails.
  int port = fakes::unused_loopback_port();
  plugin_->set_metric_parameter("m", "type", "pushgateway");
  plugin_->set_metric_parameter("m", "host", "127.0.0.1:" + std::to_string(port));
  plugin_->set_metric_parameter("m", "guage_metric", "g");
  // The failure text names host:port and the path, with no scheme.
  EXPECT_EQ(sample_failure(),
            "PrometheusPlugin: metric access failure, url: 127.0.0.1:" + std::to_string(port) + "/api/v1/metrics");
  // "prom:90a" does not split: it is a host named so, on port 80, and the request fails later.
  plugin_->set_metric_parameter("m", "host", "nonexistent.invalid:90a");
  // The .invalid name never resolves, so the sample ends as an access failure that carries the
  // unsplit text.
  EXPECT_EQ(sample_failure(), "PrometheusPlugin: metric access failure, url: nonexistent.invalid:90a/api/v1/metrics");
}

TEST_F(Prometheus, HostConfiguration) {
  // Given twice: only the second client is used.
  fakes::FakeService other;
  // A second service answers 2 where service_ answers 1, so the sampled value shows which client
  // was used.
  other.set_default_reply(json_reply(pushgateway_reply("g", "\"2\"")));
  service_->set_default_reply(json_reply(pushgateway_reply("g", "\"1\"")));
  pushgateway("m", "g");
  plugin_->set_metric_parameter("m", "host", "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_EQ(sample_value(), 2);
  // service_ saw no request, so the first client is not used alongside the second.
  EXPECT_TRUE(service_->requests().empty());

  // A value that names no usable port fails and leaves host and client as they were.
  struct Case {
    // The text after " : " is the split's reason; for "prom:" and the overflowing port only the
    // prefix is checked.
    const char* value;
    const char* text_start;
  } cases[] = {
      {"prom:", "metric host unreachable: prom: : "},
      {"prom:70000", "metric host unreachable: prom:70000 : port 70000 is not in 1-65535"},
      {"prom:99999999999", "metric host unreachable: prom:99999999999 : "},
      {"bad host:80", "metric host unreachable: bad host:80 : host holds a blank or a control character"},
  };
  for (const auto& c : cases) {
    try {
      plugin_->set_metric_parameter("m", "host", c.value);
      ADD_FAILURE() << c.value;
    } catch (const RuntimeErrorException&) {
      ADD_FAILURE() << "must not be the logged error: " << c.value;
    } catch (const RuntimeException& e) {
      EXPECT_THAT(e.what(), StartsWith(c.text_start));
    }
    // A failed set leaves the earlier host in place.
    EXPECT_EQ(plugin_->metrics().at("m").host, "127.0.0.1:" + std::to_string(other.port()));
  }
  EXPECT_TRUE(error_logs().empty());
  // The earlier client still answers.
  EXPECT_EQ(sample_value(), 2);
}

// Values are checked in set_metric_parameter, and each refusal is both thrown as
// RuntimeErrorException and logged at level 4. 1281023h is accepted in
// TheLongestWaitTakenKeepsTheQueryDurationExact, so the wait_time limit lies between it and
// 1281024h.
TEST_F(Prometheus, FieldsAreCheckedWhenSet) {
  struct Case {
    const char* field;
    const char* value;
    const char* text;
  } cases[] = {
      {"host", "", "m: prometheus host not specified"},
      {"type", "", "m: type not specified"},
      {"type", "graphite", "m: wrong type: only \"pushgateway\" or \"promql\" are legal"},
      {"query", "", "m: query not specified"},
      {"wait_time", "", "m: wait_time not specified"},
      // Beyond what the window arithmetic takes (in ns, 64 bits): about 146 years and more.
      {"wait_time", "1281024h", "m: wait_time not specified"},
      {"wait_time", "2562048h", "m: wait_time not specified"},
      {"guage_metric", "", "m: prometheus gauge metric name not specified"},
  };
  for (const auto& c : cases) {
    engine_control::clear_captured_logs();
    try {
      plugin_->set_metric_parameter("m", c.field, c.value);
      ADD_FAILURE() << c.field;
    } catch (const RuntimeErrorException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(count_logged(4, c.text), 1);
  }
  // The failed sets still left a record for m, with every checked field at its empty or zero
  // default.
  const auto& record = plugin_->metrics().at("m");
  EXPECT_EQ(record.type, "");
  EXPECT_EQ(record.host, "");
  EXPECT_EQ(record.client, nullptr);
  EXPECT_EQ(record.wait_time, 0);

  // An unparsable duration throws. "1.5s" is stored as 1500 ms, and "0" is accepted here even
  // though the pre-sample check refuses it.
  EXPECT_THROW(plugin_->set_metric_parameter("m", "wait_time", "soon"), RuntimeException);
  plugin_->set_metric_parameter("m", "wait_time", "1.5s");
  EXPECT_EQ(record.wait_time, 1500);
  plugin_->set_metric_parameter("m", "wait_time", "0");
  EXPECT_EQ(record.wait_time, 0);

  // An unknown field is not thrown; it only logs the list of fields at level 4.
  plugin_->set_metric_parameter("m", "step", "15s");
  EXPECT_EQ(count_logged(4,
                         "metric \"m.step\": invalid field. Available fields are: \"aggregated\", "
                         "\"normalize_by\", \"host\", \"query\", \"guage_metric\", \"type\"."),
            1);
  // kind names the plugin, and any other plugin name ends in a PanicException carrying an
  // assertion text.
  try {
    plugin_->set_metric_parameter("m", "kind", "file");
    FAIL();
  } catch (const PanicException& e) {
    EXPECT_STREQ(
        e.what(),
        "[prometheus_metrics:93] assertion failed: prometheus plugin: inconsistent plugin name in invocation: file");
  }
}

TEST_F(Prometheus, TheLongestWaitTakenKeepsTheQueryDurationExact) {
  promql("m", "{{duration}}", "1281023h");  // just under 146 years
  auto& record = plugin_->metrics().at("m");
  // 1281023 h × 3600 s × 1000 = 4611682800000 ms.
  const int64_t wait = int64_t{1281023} * 3600 * 1000;
  EXPECT_EQ(record.wait_time, wait);
  // The widest window a clock gives: from the epoch (no window start yet) to now.
  record.end_time = std::chrono::system_clock::now();
  int64_t window = now_ms();
  double duration = std::stod(record.query());
  // The lower bound allows a minute of slack around the clock reads. The upper bound holds because
  // the window ends no later than the now_ms() read after it.
  EXPECT_GE(duration, static_cast<double>(wait + window - 60000));
  EXPECT_LE(duration, static_cast<double>(wait + window));
}

TEST_F(Prometheus, RecordsAreCheckedBeforeEachSample) {
  // Fields set in order; a kind of "prometheus" alone leaves no type, so its message ends with an
  // empty type.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string text;
  } cases[] = {
      {{{"kind", "prometheus"}}, "metric m: prometheus: unsupported type: "},
      {{{"type", "promql"}}, "metric m: prometheus promql: missing 'query'"},
      {{{"type", "promql"}, {"query", "up"}, {"guage_metric", "g"}},
       "metric m: prometheus promql: unexpected 'guage_metric'"},
      {{{"type", "promql"}, {"query", "up"}}, "metric m: prometheus promql: 'host' is unreachable"},
      {{{"type", "promql"}, {"query", "up"}, {"host", "HOST"}},
       "metric m: prometheus promql: 'wait_time' is missing or zero"},
      {{{"type", "promql"}, {"query", "up"}, {"host", "HOST"}, {"wait_time", "0"}},
       "metric m: prometheus promql: 'wait_time' is missing or zero"},
      {{{"type", "pushgateway"}, {"query", "up"}}, "metric m: prometheus pushgateway: unexpected 'query'"},
      {{{"type", "pushgateway"}}, "metric m: prometheus pushgateway: missing 'guage_metric'"},
      {{{"type", "pushgateway"}, {"guage_metric", "g"}}, "metric m: prometheus pushgateway: 'host' is unreachable"},
      {{{"type", "pushgateway"}, {"guage_metric", "g"}, {"host", "HOST"}, {"wait_time", "1s"}},
       "metric m: prometheus pushgateway: unexpected 'wait_time'"},
  };
  for (const auto& c : cases) {
    plugin_ = std::make_unique<PrometheusPlugin>();
    engine_control::clear_captured_logs();
    for (const auto& [field, value] : c.fields)
      plugin_->set_metric_parameter("m", field, value == "HOST" ? host() : value);
    EXPECT_TRUE(sample(0).empty());  // phase 0 without "aggregated": not checked
    try {
      // Phase 1 checks the record and throws before any request is made.
      sample();
      ADD_FAILURE() << c.text;
    } catch (const RuntimeErrorException& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    // Each check failure is logged at level 4, once.
    EXPECT_EQ(count_logged(4, c.text), 1);
  }
  // No case got as far as a request.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(Prometheus, KeyOrderAndTheEstimator) {
  service_->set_default_reply(json_reply(pushgateway_reply("g", "\"3\"")));
  // Registered in the order b, a, C.
  for (const char* name : {"b", "a", "C"}) pushgateway(name, "g");
  auto samples = sample();
  ASSERT_EQ(samples.size(), 3u);
  // Samples come in byte order of their names: uppercase "C" sorts before lowercase "a".
  EXPECT_EQ(samples[0].metric, "C");
  EXPECT_EQ(samples[1].metric, "a");
  EXPECT_EQ(samples[2].metric, "b");
  // With a budget of 1, only one of the three metrics is sampled.
  engine_control::set_estimator_budget(1);
  EXPECT_EQ(sample().size(), 1u);
  EXPECT_EQ(plugin_->get_name(), "prometheus");
  // The exported factory builds a plugin with the same name, and destroy_object releases it.
  MetricsPlugin* made = create_object();
  EXPECT_EQ(made->get_name(), "prometheus");
  destroy_object(made);
}

TEST_F(Prometheus, AServiceThatNeverFinishesItsReplyIsGivenUpAtTheDeadline) {
  fakes::StallingService stalling(fakes::StallingService::Mode::kTrickle);
  // The constructor argument is the 300 ms deadline named in the log below.
  plugin_ = std::make_unique<PrometheusPlugin>(std::chrono::milliseconds(300));
  plugin_->set_metric_parameter("m", "type", "pushgateway");
  plugin_->set_metric_parameter("m", "host", "127.0.0.1:" + std::to_string(stalling.port()));
  plugin_->set_metric_parameter("m", "guage_metric", "g");
  for (int i = 0; i < 2; ++i) {  // the metric's kept client serves the next sample as well
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sample_failure(), "PrometheusPlugin: metric access failure, url: 127.0.0.1:" +
                                    std::to_string(stalling.port()) + "/api/v1/metrics");
    // Far under 15 s, so the 300 ms deadline ended each request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
  // One level-3 warning per sample, two in all.
  EXPECT_EQ(count_logged(3, "HTTP GET /api/v1/metrics: no complete reply within 300 ms, taken as unreachable"), 2);
}

// A reply far larger than any real one costs one sample no more memory than the bounds on a
// reply allow, whatever its size: a body of nothing but "[" (under the body bound) is refused
// at the JSON depth limit, a head of endless header lines at the bound on the bytes besides
// the body. The peak is printed for the record.
TEST_F(Prometheus, FloodedRepliesCostBoundedMemory) {
  // A valid one-group listing whose gauge g holds 42.
  const std::string listing = pushgateway_reply("g", "\"42\"");
  // Headers, a blank line and that listing, sent after a header flood so the reply does end. The
  // access failure then comes from the flood, not from a cut reply.
  const std::string complete_head =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(listing.size()) + "\r\n\r\n" + listing;
  const std::string access_failure = "PrometheusPlugin: metric access failure, url: ";
  // Each case is head, then piece repeated count times, then tail. 8u << 20 is 8388608 bytes of
  // "["; (16u << 20) / 5 is 3355443 five-byte lines; 64u << 20 is 67108864 bytes on one header
  // line.
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    size_t count;
    std::string tail;
    std::string failure;  // "": NaN with a parse error logged
  } cases[] = {
      {"8 MiB body of [",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(8u << 20) + "\r\n\r\n",
       "[", 8u << 20, "", ""},
      {"16 MiB of short header lines", "HTTP/1.1 200 OK\r\n", "X:y\r\n", (16u << 20) / 5, complete_head,
       access_failure},
      {"one header line of 64 MiB", "HTTP/1.1 200 OK\r\nX-Flood: ", "x", 64u << 20, "\r\n" + complete_head,
       access_failure},
  };
  // Without the bounds these take hundreds of megabytes (gigabytes for the sizes a body may
  // reach); with them a few.
  constexpr size_t kBound = 48u << 20;
  // kBound is 48 MiB, 50331648 bytes, and the peak of each single sample must stay under it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_control::clear_captured_logs();
    // The flood service sends head, then piece count times, then tail.
    fakes::FloodService flood(c.head, c.piece, c.count, c.tail);
    // A fresh plugin per case, so no client from an earlier flood is reused.
    plugin_ = std::make_unique<PrometheusPlugin>();
    plugin_->set_metric_parameter("m", "type", "pushgateway");
    plugin_->set_metric_parameter("m", "host", "127.0.0.1:" + std::to_string(flood.port()));
    plugin_->set_metric_parameter("m", "guage_metric", "g");
    AllocationMeter meter;
    std::string failure;
    double value = 0;
    try {
      value = sample_value();
    } catch (const RuntimeException& e) {
      failure = e.what();
    }
    // Read right after the one sample, before the assertions allocate anything.
    size_t peak = meter.peak_bytes();
    std::printf("[ measured ] %s: %zu bytes held at the peak of one sample\n", c.name, peak);
    EXPECT_LT(peak, kBound);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(std::isnan(value));
      auto errors = error_logs();
      ASSERT_EQ(errors.size(), 1u);
      // The parse stops at 128 nested levels, far short of the 8 MiB of "[".
      EXPECT_THAT(errors[0], HasSubstr("nested deeper than 128 arrays and objects"));
    } else {
      // Header floods end as access failures. Only the prefix is checked, since the url follows
      // it.
      EXPECT_THAT(failure, StartsWith(c.failure));
    }
  }
}

}  // namespace
