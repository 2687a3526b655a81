// probe-newrelic against an in-process HTTPS service on a loopback port, trusted through a
// certificate authority made at test time (SSL_CERT_FILE).
#include <chrono>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "https_endpoints.h"
#include "newrelic/newrelic_metrics.h"
#include "support/engine_fixture.h"

using ::testing::ElementsAre;
using testsupport::EngineFixture;
using testsupport::RecordingSink;

namespace {

// The query key that every configured metric sends; the tests compare it with the X-Query-Key
// header of the recorded request.
const char* const kQueryKey = "NRIQ-SECRET-3333";

// Each test gets a fresh fake HTTPS service and a plugin aimed at localhost on that service's
// port, so replies pushed in one test never reach another.
class NewRelic : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The service must exist first because the plugin is built with its port.
    https_ = std::make_unique<fakes::TrustedHttpsService>();
    plugin_ = std::make_unique<NewRelicPlugin>("localhost", https_->port());
  }
  void TearDown() override {
    // The order is the reverse of SetUp: first the plugin, then the service it points at, then the
    // base fixture.
    plugin_.reset();
    https_.reset();
    EngineFixture::TearDown();
  }

  // Fills in the five fields that sampling checks. A wait_time of 1ms keeps the pause before each
  // request short. It is static so that a test can configure a plugin other than plugin_, as the
  // transport test does.
  static void configure(NewRelicPlugin& plugin, const std::string& metric,
                        const std::string& query = "SELECT count(*) FROM Transaction") {
    plugin.set_metric_parameter(metric, "type", "nrql");
    plugin.set_metric_parameter(metric, "query", query);
    plugin.set_metric_parameter(metric, "query_key", kQueryKey);
    plugin.set_metric_parameter(metric, "account_id", "1234567");
    plugin.set_metric_parameter(metric, "wait_time", "1ms");
  }
  // Configures the fixture's own plugin with the default count query.
  void configure(const std::string& metric) { configure(*plugin_, metric); }

  fakes::FakeService& service() { return https_->service(); }

  // One phase-1 sample of every metric; the reported values.
  std::vector<double> sample() {
    // A fresh sink on each call means only this call's samples are returned. Phase 1 is the phase
    // at which metrics that are not aggregated are checked and queried.
    RecordingSink sink;
    plugin_->sample_system(&sink, 1);
    std::vector<double> values;
    for (const auto& s : sink.samples) values.push_back(s.value);
    return values;
  }

  std::unique_ptr<fakes::TrustedHttpsService> https_;
  std::unique_ptr<NewRelicPlugin> plugin_;
};

TEST_F(NewRelic, RequestCarriesAccountQueryAndKeyHeader) {
  // Spaces, parentheses, '=', quotes and '&' must all be percent-encoded. For example, a space
  // becomes %20, '(' becomes %28 and '&' becomes %26, so the '&' cannot split the nrql parameter
  // in two.
  configure(*plugin_, "m", "SELECT average(duration) FROM Transaction WHERE appName = 'a&b' SINCE 5 minutes ago");
  service().push_reply({.body = R"({"results":[{"average":0.25}]})"});
  EXPECT_THAT(sample(), ElementsAre(0.25));

  auto requests = service().requests();
  // One metric gives exactly one request per sample.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/v1/accounts/1234567/query?nrql=SELECT%20average%28duration%29%20FROM%20Transaction%20WHERE%20appName"
            "%20%3D%20%27a%26b%27%20SINCE%205%20minutes%20ago");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("X-Query-Key"), kQueryKey);
  // A GET without a body carries no Content-Type.
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(count_logged(0, "[newrelic] metric 'm': 0.25"), 1);
  EXPECT_TRUE(error_logs().empty());
}

TEST_F(NewRelic, QueryTextWithFragmentAndPercentReachesTheServiceUnchanged) {
  // Sent raw, '#' would start a fragment and '%' and '+' could be decoded by the server. The
  // expected target therefore has %23, %25 and %2B.
  configure(*plugin_, "m", "SELECT 1 # 50%+x");
  service().push_reply({.body = R"({"results":[{"x":1}]})"});
  sample();
  EXPECT_EQ(service().requests().at(0).target, "/v1/accounts/1234567/query?nrql=SELECT%201%20%23%2050%25%2Bx");
}

// Each reply and the number it gives; NaN where the walk finds no number.
TEST_F(NewRelic, ThePlacesOfTheReplyAndTheLastValueThatWins) {
  // NaN never compares equal, so the NaN cases go through isnan rather than EXPECT_EQ. The cases
  // show the walk order: total, then current.total, then results, with each place found replacing
  // the one before. A place of the wrong type stops the walk and keeps what was found so far.
  // Inside an element, the last value in key byte order wins. For {"b":1,"B":2,"a":3} the byte
  // order is B, a, b, so b's value 1 is returned. Nulls and empty containers are skipped.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::string body;
    double expected;
  } cases[] = {
      {"results only: count after average", R"({"results":[{"average":1.5,"count":10}]})", 10},
      {"total only", R"({"total":{"results":[{"count":5}]}})", 5},
      {"current total only", R"({"current":{"total":{"results":[{"x":3}]}}})", 3},
      {"results win over total", R"({"total":{"results":[{"count":5}]},"results":[{"count":7}]})", 7},
      {"current total wins over total", R"({"total":{"results":[{"a":3}]},"current":{"total":{"results":[{"a":2}]}}})",
       2},
      {"results win over both",
       R"({"results":[{"a":1}],"current":{"total":{"results":[{"a":2}]}},"total":{"results":[{"a":3}]}})", 1},
      {"null results keep total", R"({"total":{"results":[{"count":5}]},"results":[{"count":null}]})", 5},
      {"empty results keep total", R"({"total":{"results":[{"count":5}]},"results":[]})", 5},
      {"empty object and array are skipped", R"({"results":[{"a":5,"b":{},"c":[]}]})", 5},
      {"keys in byte order", R"({"results":[{"b":1,"B":2,"a":3}]})", 1},
      {"element 0 a number", R"({"results":[42,43]})", 42},
      {"element 0 an array", R"({"results":[[1,2,null]]})", 2},
      {"only member null", R"({"results":[{"count":null}]})", nan},
      {"later string wins and is no number", R"({"results":[{"a":5,"b":"x"}]})", nan},
      {"string of digits", R"({"results":[{"a":"12"}]})", nan},
      {"boolean", R"({"results":[{"a":true}]})", nan},
      {"object value", R"({"results":[{"a":{"x":1}}]})", nan},
      {"total a number stops at once", R"({"total":5,"results":[{"a":1}]})", nan},
      {"total results an object stops", R"({"total":{"results":{"a":1}},"results":[{"a":2}]})", nan},
      {"current an array stops after total", R"({"total":{"results":[{"a":4}]},"current":[1],"results":[{"a":2}]})", 4},
      {"reply an array", R"([{"results":[{"a":1}]}])", nan},
      {"reply null", "null", nan},
      {"no places", R"({"performanceStats":{"wallClockTime":3}})", nan},
      {"not JSON", "<html>busy</html>", nan},
      {"JSON with a comment", R"({/*x*/"results":[{"a":1}]})", nan},
      {"NUL and data behind the document", R"({"results":[{"a":1}]})" + std::string("\0{}", 3), nan},
      {"data behind the document", R"({"results":[{"a":1}]} {})", nan},
      {"white space behind the document", "{\"results\":[{\"a\":1}]} \r\n\t", 1},
  };
  // A single metric is configured once, and every case pushes exactly one reply, so each sample
  // consumes the reply of its own case.
  configure("m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().push_reply({.body = c.body});
    auto values = sample();
    ASSERT_EQ(values.size(), 1u);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(values[0])) << values[0];
    else
      EXPECT_EQ(values[0], c.expected);
  }
  // None of the odd replies logs an error; the only sign is a NaN sample.
  EXPECT_TRUE(error_logs().empty());
}

TEST_F(NewRelic, ADeeplyNestedReplyGivesNaNAndLeavesTheProcessStanding) {
  configure("m");
  // A million nested arrays must fail to parse without bringing the process down. Fifty levels
  // parse, but the value is an array. The third reply proves the plugin still samples afterwards.
  service().push_reply({.body = R"({"results":[)" + std::string(1000000, '[') + std::string(1000000, ']') + "]}"});
  service().push_reply({.body = R"({"results":[{"a":)" + std::string(50, '[') + "9" + std::string(50, ']') + "}]}"});
  service().push_reply({.body = R"({"results":[{"a":6}]})"});
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));  // read, but an array is no number
  EXPECT_THAT(sample(), ElementsAre(6));
}

TEST_F(NewRelic, WaitTimeComesBeforeEveryRequest) {
  configure("m");
  // This overrides the 1ms that configure set.
  plugin_->set_metric_parameter("m", "wait_time", "300ms");
  service().set_default_reply({.body = R"({"results":[{"a":1}]})"});
  auto start = std::chrono::steady_clock::now();
  sample();
  sample();
  // Two samples with 300ms before each request take at least 600ms. A single wait per plugin would
  // pass only 300ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(service().requests().size(), 2u);
}

// A failed request is a RuntimeException with the path (and no key), not logged, and ends the call.
TEST_F(NewRelic, StatusOtherThan200IsUnreachableWithoutALogLine) {
  // Two metrics let the test show that the exception ends the call before "b" is queried.
  configure("a");
  configure("b");
  // 204 is a success status, but anything other than 200 is treated the same as an error status.
  for (int status : {401, 403, 404, 500, 204}) {
    SCOPED_TRACE(status);
    service().push_reply({.status = status, .body = R"({"results":[{"a":1}]})"});
    size_t before = service().requests().size();
    RecordingSink sink;
    // The message names only the request path with its encoded query; the key travels in a header
    // and does not appear.
    expect_unlogged_exception([&] { plugin_->sample_system(&sink, 1); },
                              "NewRelicPlugin: metric host unreachable (url: "
                              "/v1/accounts/1234567/query?nrql=SELECT%20count%28%2A%29%20FROM%20Transaction)");
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_EQ(service().requests().size(), before + 1);  // "b" was not queried
  }
}

TEST_F(NewRelic, TransportFailuresAreUnreachable) {
  // Each endpoint shares the test authority but fails somewhere in the transport before a usable
  // reply.
  fakes::FailingEndpoints endpoints(https_->authority());
  for (const auto& endpoint : endpoints.all()) {
    SCOPED_TRACE(endpoint.name);
    NewRelicPlugin plugin("localhost", endpoint.port);
    configure(plugin, "m", "q");
    RecordingSink sink;
    expect_unlogged_exception([&] { plugin.sample_system(&sink, 1); },
                              "NewRelicPlugin: metric host unreachable (url: /v1/accounts/1234567/query?nrql=q)");
    EXPECT_TRUE(sink.samples.empty());
  }
  // No failing endpoint saw a request after TLS, so the X-Query-Key header was never sent to any
  // of them.
  EXPECT_EQ(endpoints.requests_past_tls(), 0u);
}

// The expected texts fix the order of the checks: type, then query, then query_key, then
// wait_time, then account_id. For example, "no query" also lacks account_id but reports query, and
// "wait_time zero" also lacks account_id but reports wait_time.
TEST_F(NewRelic, SamplingChecksTheRecordFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* text;
  } cases[] = {
      {"only normalize_by", {{"normalize_by", ""}}, "metric m: newrelic: unsupported type: "},
      {"type not nrql",
       {{"type", "sql"}, {"query", "q"}, {"query_key", "k"}, {"wait_time", "1ms"}, {"account_id", "1"}},
       "metric m: newrelic: unsupported type: sql"},
      {"no query", {{"type", "nrql"}, {"query_key", "k"}}, "metric m: newrelic nrql: missing 'query'"},
      {"no query_key",
       {{"type", "nrql"}, {"query", "q"}, {"account_id", "1"}},
       "metric m: newrelic nrql: missing 'query_key'"},
      {"no wait_time",
       {{"type", "nrql"}, {"query", "q"}, {"query_key", "k"}, {"account_id", "1"}},
       "metric m: newrelic nrql: 'wait_time' is missing or zero"},
      {"wait_time zero",
       {{"type", "nrql"}, {"query", "q"}, {"query_key", "k"}, {"wait_time", "0s"}},
       "metric m: newrelic nrql: 'wait_time' is missing or zero"},
      {"no account_id",
       {{"type", "nrql"}, {"query", "q"}, {"query_key", "k"}, {"wait_time", "1ms"}},
       "metric m: newrelic nrql: missing 'account_id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plugin per case keeps fields from carrying over between cases.
    NewRelicPlugin plugin("localhost", https_->port());
    for (const auto& [field, value] : c.fields) plugin.set_metric_parameter("m", field, value);
    RecordingSink sink;
    plugin.sample_system(&sink, 0);  // not aggregated: not checked at phase 0
    expect_logged_error([&] { plugin.sample_system(&sink, 1); }, c.text);
    EXPECT_TRUE(sink.samples.empty());
  }
  // Every case fails its check before any request goes out.
  EXPECT_TRUE(service().requests().empty());
}

// Each refused value logs its text and stores nothing, though the call still creates the metric's
// record.
TEST_F(NewRelic, FieldChecksWithTheirTexts) {
  struct Case {
    const char* field;
    std::string value;
    const char* text;
  } cases[] = {
      {"query_key", "", "m: new-relic query_key not specified"},
      {"type", "", "m: type not specified"},
      {"query", "", "m: query not specified"},
      {"wait_time", "", "m: wait_time not specified"},
      {"account_id", "", "m: new-relic account_id not specified"},
      {"query_key", "k\r\nX-Evil: 1", "m: new-relic query_key contains control characters"},
      {"query_key", std::string("k\0j", 3), "m: new-relic query_key contains control characters"},
      {"account_id", "12/../34", "m: new-relic account_id must be digits only"},
      {"account_id", "12?nrql=x#", "m: new-relic account_id must be digits only"},
      {"account_id", " 12", "m: new-relic account_id must be digits only"},
      {"account_id", "-12", "m: new-relic account_id must be digits only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // A default-built plugin suffices, since no request is made.
    NewRelicPlugin plugin;
    expect_logged_error([&] { plugin.set_metric_parameter("m", c.field, c.value); }, c.text);
    const auto& record = plugin.metrics().at("m");  // the record exists, the value is not stored
    EXPECT_TRUE(record.query_key.empty() && record.type.empty() && record.query.empty() && record.account_id.empty());
    EXPECT_EQ(record.wait_time, 0);
  }
}

TEST_F(NewRelic, AWaitTimeThatIsNoDurationLeavesTheOldOne) {
  NewRelicPlugin plugin;
  // "2s" is stored as 2000, so wait_time is held in milliseconds.
  plugin.set_metric_parameter("m", "wait_time", "2s");
  EXPECT_EQ(plugin.metrics().at("m").wait_time, 2000);
  // Text that is not a duration, and a negative duration, throw without a log line and keep the
  // old value.
  for (const char* text : {"soon", "5 parsecs", "-1s"}) {
    SCOPED_TRACE(text);
    expect_unlogged_exception([&] { plugin.set_metric_parameter("m", "wait_time", text); },
                              std::string("invalid duration: '") + text + "'");
    EXPECT_EQ(plugin.metrics().at("m").wait_time, 2000);
  }
}

TEST_F(NewRelic, AcceptedFieldsAndTheInvalidFieldLine) {
  NewRelicPlugin plugin;
  // A kind equal to the plugin's own name is accepted silently.
  plugin.set_metric_parameter("m", "kind", "newrelic");
  plugin.set_metric_parameter("m", "type", "sql");  // stored; sampling refuses it
  // 1m30s is 60000 + 30000 = 90000 milliseconds.
  plugin.set_metric_parameter("m", "wait_time", "1m30s");
  // account_id is kept as text, so the leading zeros survive.
  plugin.set_metric_parameter("m", "account_id", "0042");
  plugin.set_metric_parameter("m", "query_key", "a");
  plugin.set_metric_parameter("m", "query_key", "b");  // replaced
  EXPECT_TRUE(logs().empty());
  const auto& record = plugin.metrics().at("m");
  EXPECT_EQ(record.type, "sql");
  EXPECT_EQ(record.wait_time, 90000);
  EXPECT_EQ(record.account_id, "0042");
  EXPECT_EQ(record.query_key, "b");
  EXPECT_EQ(plugin.get_name(), "newrelic");

  // An unknown field logs an error listing the accepted fields and does not throw.
  plugin.set_metric_parameter("m", "api_key", "x");
  EXPECT_THAT(error_logs(), ElementsAre("metric \"m.api_key\": invalid field. Available fields are: \"aggregated\", "
                                        "\"normalize_by\", \"query_key\", \"type\", \"query\", \"wait_time\", "
                                        "\"account_id\"."));
  // A kind naming another plugin is an assertion failure: it is logged with its source location
  // and thrown as PanicException.
  EXPECT_THROW(plugin.set_metric_parameter("m", "kind", "dynatrace"), PanicException);
  EXPECT_EQ(
      error_logs().back(),
      "[newrelic_metrics:84] assertion failed: newrelic plugin: inconsistent plugin name in invocation: dynatrace");
}

// An aggregated metric is queried at phase 0 and again at phase 1, consuming the two replies in
// order. The phase-1 sample carries the aggregated flag.
TEST_F(NewRelic, AggregatedMetricIsQueriedAtBothEnds) {
  configure("m");
  plugin_->set_metric_parameter("m", "aggregated", "1");
  service().push_reply({.body = R"({"results":[{"a":10}]})"});
  service().push_reply({.body = R"({"results":[{"a":20}]})"});
  RecordingSink sink;
  plugin_->sample_system(&sink, 0);
  plugin_->sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].value, 10);
  EXPECT_EQ(sink.samples[1].value, 20);
  EXPECT_TRUE(sink.samples[1].aggregated);
}

}  // namespace
