// probe-datadog against an in-process HTTPS service on a loopback port, trusted through a
// certificate authority made at test time (SSL_CERT_FILE).
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datadog/datadog_metrics.h"
#include "http_fake.h"
#include "https_endpoints.h"
#include "support/engine_fixture.h"
#include "test_ca.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::EngineFixture;
using testsupport::RecordingSink;

namespace {

// Every configured metric uses these keys, so the tests can search messages and logs for them.
const char* const kApiKey = "api-SECRET-1111";
const char* const kAppKey = "app-SECRET-2222";

// A series whose `pointlist` holds two [timestamp,value] pairs. The default `json_path` selects
// the first pair, and the second, [1,2], serves the `json_path` tests.
std::string point_reply(const std::string& timestamp, const std::string& value) {
  return R"({"status":"ok","series":[{"metric":"x","pointlist":[[)" + timestamp + "," + value + R"(],[1,2]]}]})";
}

// A status-200 JSON reply with no delay.
fakes::FakeReply ok(std::string body) {
  return {200, "application/json", std::move(body), std::chrono::milliseconds(0)};
}

// Splits the text after the first '?' on '&' and '='; values stay percent-encoded. A pair without
// '=' maps to "". For example "/p?a=1&b" gives {a:"1", b:""}, and a trailing '&' adds an empty key
// because the loop runs while `start <= size`.
std::map<std::string, std::string> query_parameters(const std::string& target) {
  std::map<std::string, std::string> out;
  std::string query = target.substr(target.find('?') + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// The certificate authority and the server certificate are made once per suite. Each test gets a
// new fake service on its own port and a plug-in aimed at "localhost" on that port.
class Datadog : public EngineFixture {
 protected:
  static void SetUpTestSuite() {
    ca_ = new fakes::CertificateAuthority();
    // The certificate is issued for both "localhost" and 127.0.0.1.
    certificate_ = new fakes::ServerCertificate(ca_->issue_server({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete certificate_;
    delete ca_;
  }

  void SetUp() override {
    EngineFixture::SetUp();
    ::setenv("SSL_CERT_FILE", ca_->cert_path().c_str(), 1);
    service_ = std::make_unique<fakes::FakeService>(certificate_);
    plugin_ = std::make_unique<DatadogPlugin>("localhost", service_->port());
  }
  void TearDown() override {
    // The plug-in goes before the service it talks to, and the variable is removed so later suites
    // do not inherit it.
    plugin_.reset();
    service_.reset();
    ::unsetenv("SSL_CERT_FILE");
    EngineFixture::TearDown();
  }

  // All four fields are set. With interval "60", the request's `from` and `to` differ by 60
  // seconds.
  void configure(const std::string& metric, const std::string& query = "avg:system.load.1{*}",
                 const std::string& interval = "60") {
    plugin_->set_metric_parameter(metric, "query", query);
    plugin_->set_metric_parameter(metric, "api_key", kApiKey);
    plugin_->set_metric_parameter(metric, "app_key", kAppKey);
    plugin_->set_metric_parameter(metric, "update_interval", interval);
  }

  // One phase-1 sample of every metric; the reported values.
  std::vector<double> sample() {
    RecordingSink sink;
    // Phase 1 samples every metric, aggregated or not. Each reply is consumed in key order.
    plugin_->sample_system(&sink, 1);
    std::vector<double> values;
    for (const auto& s : sink.samples) values.push_back(s.value);
    return values;
  }

  // Checks both the given text and every captured log record.
  void expect_no_secret_anywhere(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kApiKey)));
    EXPECT_THAT(text, Not(HasSubstr(kAppKey)));
    for (const auto& record : logs()) {
      EXPECT_THAT(record.text, Not(HasSubstr(kApiKey)));
      EXPECT_THAT(record.text, Not(HasSubstr(kAppKey)));
    }
  }

  // Owned by the suite and deleted in reverse order of creation in `TearDownTestSuite`.
  static fakes::CertificateAuthority* ca_;
  static fakes::ServerCertificate* certificate_;
  std::unique_ptr<fakes::FakeService> service_;
  std::unique_ptr<DatadogPlugin> plugin_;
};

fakes::CertificateAuthority* Datadog::ca_ = nullptr;
fakes::ServerCertificate* Datadog::certificate_ = nullptr;

TEST_F(Datadog, RequestCarriesWindowQueryAndKeyHeaders) {
  configure("load", "avg:system.load.1{host:a} by {role}");
  service_->push_reply(ok(point_reply("1700000000000.0", "0.75")));
  // `to` must fall between clock readings taken before and after the call, so the window ends at
  // "now".
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_THAT(sample(), ElementsAre(0.75));
  auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_THAT(request.target, StartsWith("/api/v1/query?from="));
  auto params = query_parameters(request.target);
  long long from = std::stoll(params["from"]), to = std::stoll(params["to"]);
  EXPECT_EQ(to - from, 60);
  EXPECT_GE(to, before);
  EXPECT_LE(to, after);
  EXPECT_EQ(fakes::percent_decode(params["query"]), "avg:system.load.1{host:a} by {role}");
  EXPECT_EQ(request.header("DD-API-KEY"), kApiKey);
  EXPECT_EQ(request.header("DD-APPLICATION-KEY"), kAppKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(logs().empty());
}

TEST_F(Datadog, QueryTextReachesTheServiceUnchanged) {
  // The query holds '&', '#', '%', '+', quote marks and bytes above 0x7f. Decoding the sent
  // parameter must give back the same text, and no raw '#' may appear in the target.
  const std::string query = "sum:a{x:1&y:2}#frag 50%+c,d;e'f\xc3\xa9";
  configure("m", query);
  service_->push_reply(ok(point_reply("1", "1")));
  sample();
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto params = query_parameters(requests[0].target);
  EXPECT_EQ(params.size(), 3u);  // the "&" of the query did not become a parameter
  EXPECT_EQ(fakes::percent_decode(params["query"]), query);
  EXPECT_EQ(requests[0].target.find('#'), std::string::npos);
}

// Timestamps are compared after conversion to an integer, so "…000.0" and "…000" are the same
// point. A point already reported gives NaN rather than its value again.
TEST_F(Datadog, SamePointIsReportedOnceNewerPointAgain) {
  configure("m");
  service_->push_reply(ok(point_reply("1700000000000.0", "42")));
  service_->push_reply(ok(point_reply("1700000000000.0", "42")));
  service_->push_reply(ok(point_reply("1700000060000.0", "43")));
  service_->push_reply(ok(point_reply("1700000060000", "43")));  // the same time as an integer
  auto first = sample(), second = sample(), third = sample(), fourth = sample();
  EXPECT_THAT(first, ElementsAre(42));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::isnan(second[0]));
  EXPECT_THAT(third, ElementsAre(43));
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_TRUE(std::isnan(fourth[0]));
}

// Every case yields one NaN sample and no log. A malformed reply, a non-numeric point, a path
// without a leading slash and bytes behind the document are all read as "no value" rather than as
// errors.
TEST_F(Datadog, RepliesWithoutANumberGiveNaN) {
  struct Case {
    const char* name;
    std::string body;
    std::string json_path;
  } cases[] = {
      {"null value", point_reply("5", "null"), ""},
      {"string value", point_reply("6", "\"42\""), ""},
      {"empty series", R"({"series":[]})", ""},
      {"not JSON", "<html>busy</html>", ""},
      {"JSON with a comment", "{/*x*/\"series\":[]}", ""},
      {"path without a slash", point_reply("7", "1"), "series/0/pointlist/0"},
      {"timestamp not a number", point_reply("\"t\"", "1"), ""},
      {"timestamp beyond 64 bits", point_reply("1e300", "1"), ""},
      {"point is a scalar", R"({"series":[{"pointlist":[5]}]})", ""},
      // A whole document followed by more bytes is not a JSON document.
      {"NUL and data behind the document", point_reply("8", "1") + std::string("\0garbage", 8), ""},
      {"NUL behind the document", point_reply("9", "1") + std::string(1, '\0'), ""},
      {"data behind the document", point_reply("10", "1") + " {}", ""},
      {"second document", point_reply("11", "1") + point_reply("11", "1"), ""},
      {"NUL in a string", R"({"series":[{"pointlist":[[12,1]]}],"x":")" + std::string(1, '\0') + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plug-in per case, so the last reported timestamp of one case cannot make the next
    // one stale.
    plugin_ = std::make_unique<DatadogPlugin>("localhost", service_->port());
    configure("m");
    if (!c.json_path.empty()) plugin_->set_metric_parameter("m", "json_path", c.json_path);
    service_->push_reply(ok(c.body));
    auto values = sample();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(std::isnan(values[0]));
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(Datadog, WhiteSpaceBehindTheDocumentIsPartOfIt) {
  configure("m");
  // White space after the document still parses, so the value 6 is reported.
  service_->push_reply(ok(point_reply("5", "6") + " \r\n\t\n"));
  EXPECT_THAT(sample(), ElementsAre(6));
}

// A null value still records timestamp 5, so the next reply with timestamp 5 counts as stale and
// only timestamp 6 reports 9.
TEST_F(Datadog, NullPointStillBecomesTheLastReportedPoint) {
  configure("m");
  service_->push_reply(ok(point_reply("5", "null")));
  service_->push_reply(ok(point_reply("5", "9")));  // same timestamp: not new
  service_->push_reply(ok(point_reply("6", "9")));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(9));
}

// Replies without a readable point leave the last timestamp at 100, so a later point at 100 is
// stale and gives NaN.
TEST_F(Datadog, AReplyWithoutThePointKeepsTheLastReportedPoint) {
  configure("m");
  service_->push_reply(ok(point_reply("100", "1")));
  service_->push_reply(ok(R"({"series":[]})"));
  service_->push_reply(ok("not json"));
  service_->push_reply(ok(point_reply("100", "1")));  // stale: must not count as new
  service_->push_reply(ok(point_reply("101", "2")));
  EXPECT_THAT(sample(), ElementsAre(1));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(2));
}

// A value nested a million arrays deep gives NaN without ending the process. Its timestamp 7 is
// not recorded, so the next point at 7 still reports 4, while 100 levels of nesting elsewhere
// parse normally.
TEST_F(Datadog, ADeeplyNestedReplyGivesNaNAndLeavesTheProcessStanding) {
  configure("m");
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string nested_elsewhere =
      R"({"meta":)" + std::string(100, '[') + std::string(100, ']') + R"(,"series":[{"pointlist":[[8,5]]}]})";
  service_->push_reply(ok(point_reply("7", deep)));  // serialising this value would recurse a million times
  service_->push_reply(ok(point_reply("7", "4")));   // its point was not taken from the unread reply
  service_->push_reply(ok(nested_elsewhere));        // ordinary nesting is read as before
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(4));
  EXPECT_THAT(sample(), ElementsAre(5));
  EXPECT_TRUE(logs().empty());
}

// Truncation is toward zero: 10.9 and 10.1 both become 10, and -3.7 becomes -3, not -4, so the
// later -3 is stale.
TEST_F(Datadog, TimestampsAreTruncatedTowardZero) {
  configure("m");
  service_->push_reply(ok(point_reply("10.9", "1")));
  service_->push_reply(ok(point_reply("10.1", "2")));  // truncates to the same 10
  service_->push_reply(ok(point_reply("-3.7", "3")));
  service_->push_reply(ok(point_reply("-3", "4")));
  EXPECT_THAT(sample(), ElementsAre(1));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(3));
  EXPECT_TRUE(std::isnan(sample()[0]));
}

// An empty path makes the whole reply the point, so [77, 3.5] reports 3.5. "root" is sampled first
// and takes the first queued reply.
TEST_F(Datadog, JsonPathSelectsAnotherPointEmptyPathTheRoot) {
  configure("second");
  plugin_->set_metric_parameter("second", "json_path", "/series/0/pointlist/1");
  configure("root");
  plugin_->set_metric_parameter("root", "json_path", "");
  service_->push_reply(ok("[77, 3.5]"));            // root: the reply itself is the point
  service_->push_reply(ok(point_reply("5", "1")));  // second: [1,2]
  EXPECT_THAT(sample(), ElementsAre(3.5, 2));       // "root" sorts before "second"
}

// A 403 becomes "DatadogPlugin: metric host unreachable (url: <target>)", which is logged once and
// thrown. The target carries the encoded query but no key, since the keys travel only in headers.
TEST_F(Datadog, HttpErrorIsUnreachableWithThePathAndNoKey) {
  configure("m", "avg:cpu{*}");
  service_->push_reply({403, "application/json", R"({"errors":["Forbidden"]})", std::chrono::milliseconds(0)});
  try {
    sample();
    FAIL() << "no exception";
  } catch (const RuntimeErrorException& e) {
    std::string text = e.what();
    auto target = service_->requests().at(0).target;
    EXPECT_EQ(text, "DatadogPlugin: metric host unreachable (url: " + target + ")");
    EXPECT_THAT(text, HasSubstr("&query=avg%3Acpu%7B%2A%7D"));
    EXPECT_THAT(error_logs(), ElementsAre(text));
    expect_no_secret_anywhere(text);
  }
}

// The first metric's failure ends the call, so "b" never sends a request and nothing is reported.
TEST_F(Datadog, FailedRequestEndsTheCall) {
  configure("a");
  configure("b");
  service_->push_reply({500, "text/plain", "", std::chrono::milliseconds(0)});
  RecordingSink sink;
  EXPECT_THROW(plugin_->sample_system(&sink, 1), RuntimeErrorException);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(Datadog, TransportFailuresAreUnreachable) {
  fakes::FailingEndpoints endpoints(*ca_);
  // Logs are cleared for each endpoint, so exactly one error line is expected per failure, and no
  // endpoint may get a request past the TLS handshake.
  for (const auto& endpoint : endpoints.all()) {
    SCOPED_TRACE(endpoint.name);
    engine_control::clear_captured_logs();
    DatadogPlugin plugin("localhost", endpoint.port);
    plugin.set_metric_parameter("m", "query", "q");
    plugin.set_metric_parameter("m", "api_key", kApiKey);
    plugin.set_metric_parameter("m", "app_key", kAppKey);
    plugin.set_metric_parameter("m", "update_interval", "30");
    RecordingSink sink;
    try {
      plugin.sample_system(&sink, 1);
      ADD_FAILURE() << "no exception";
    } catch (const RuntimeErrorException& e) {
      EXPECT_THAT(std::string(e.what()),
                  StartsWith("DatadogPlugin: metric host unreachable (url: /api/v1/query?from="));
      EXPECT_THAT(std::string(e.what()), HasSubstr("&query=q)"));
      EXPECT_EQ(error_logs().size(), 1u);
      expect_no_secret_anywhere(e.what());
    }
    EXPECT_TRUE(sink.samples.empty());
  }
  EXPECT_EQ(endpoints.requests_past_tls(), 0u);
}

// Empty values, a non-numeric or oversized interval and keys holding control bytes each log their
// text and throw. The record exists, yet none of the four fields was stored.
TEST_F(Datadog, FieldChecksWithTheirTexts) {
  struct Case {
    const char* field;
    std::string value;
    const char* text;
  } cases[] = {
      {"query", "", "metric m: query not specified"},
      {"app_key", "", "metric m: app_key not specified"},
      {"api_key", "", "metric m: api_key name not specified"},
      {"update_interval", "", "metric m: update_interval name not specified"},
      {"update_interval", "abc", "metric m: update_interval is not a number of seconds: abc"},
      {"update_interval", "99999999999", "metric m: update_interval is not a number of seconds: 99999999999"},
      {"api_key", "k\r\nX-Evil: 1", "metric m: api_key contains control characters"},
      {"app_key", std::string("k\0j", 3), "metric m: app_key contains control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    DatadogPlugin plugin;
    expect_logged_error([&] { plugin.set_metric_parameter("m", c.field, c.value); }, c.text);
    const auto& record = plugin.metrics().at("m");  // the record exists, the value is not stored
    EXPECT_TRUE(record.query.empty() && record.api_key.empty() && record.app_key.empty() &&
                record.update_interval.empty());
  }
}

// A matching kind is accepted silently, `update_interval` is stored raw, and a second `api_key`
// replaces the first. `last_timestamp` starts at 0. The invalid-field line lists the fields in the
// shown order, and a foreign kind panics.
TEST_F(Datadog, AcceptedFieldsAndTheInvalidFieldLine) {
  DatadogPlugin plugin;
  plugin.set_metric_parameter("m", "kind", "datadog");
  plugin.set_metric_parameter("m", "update_interval", " 60s");  // a leading integer is enough
  plugin.set_metric_parameter("m", "json_path", "");
  plugin.set_metric_parameter("m", "api_key", "a");
  plugin.set_metric_parameter("m", "api_key", "b");  // replaced
  EXPECT_TRUE(logs().empty());
  const auto& record = plugin.metrics().at("m");
  EXPECT_EQ(record.update_interval, " 60s");
  EXPECT_EQ(record.json_path, "");
  EXPECT_EQ(record.api_key, "b");
  EXPECT_EQ(record.last_timestamp, 0);
  EXPECT_EQ(DatadogPlugin::DatadogMetric("n").json_path, "/series/0/pointlist/0");

  plugin.set_metric_parameter("m", "host", "x");
  EXPECT_THAT(error_logs(), ElementsAre("metric \"m.host\": invalid field. Available fields are: \"aggregated\", "
                                        "\"normalize_by\", \"api_key\", \"query\", \"json_path\", \"app_key\"."));
  EXPECT_THROW(plugin.set_metric_parameter("m", "kind", "prometheus"), PanicException);
  EXPECT_THAT(
      error_logs().back(),
      "[datadog_metrics:84] assertion failed: datadog plugin: inconsistent plugin name in invocation: prometheus");
}

// Without an `app_key`, phase 0 skips the non-aggregated metric. Phase 1 then throws "Invalid
// parameter(s) for metric: m" without logging it, before any request is made.
TEST_F(Datadog, MissingFieldFailsOnlyWhenTheMetricIsSampled) {
  plugin_->set_metric_parameter("m", "query", "q");
  plugin_->set_metric_parameter("m", "api_key", kApiKey);
  plugin_->set_metric_parameter("m", "update_interval", "60");
  RecordingSink sink;
  plugin_->sample_system(&sink, 0);  // not aggregated: skipped
  EXPECT_TRUE(sink.samples.empty());
  expect_unlogged_exception([&] { plugin_->sample_system(&sink, 1); }, "Invalid parameter(s) for metric: m");
  EXPECT_TRUE(service_->requests().empty());
}

// An aggregated metric sends a request at phase 0 and at phase 1. The timestamps 1 and 2 differ,
// so both values are reported.
TEST_F(Datadog, AggregatedMetricIsQueriedAtBothEnds) {
  configure("m");
  plugin_->set_metric_parameter("m", "aggregated", "true");
  service_->push_reply(ok(point_reply("1", "10")));
  service_->push_reply(ok(point_reply("2", "20")));
  RecordingSink sink;
  plugin_->sample_system(&sink, 0);
  plugin_->sample_system(&sink, 1);
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].value, 10);
  EXPECT_EQ(sink.samples[1].value, 20);
  EXPECT_TRUE(sink.samples[1].aggregated);
}

TEST_F(Datadog, EstimatorStopsBeforeTheNextQuery) {
  configure("a");
  configure("b");
  service_->push_reply(ok(point_reply("1", "1")));
  // With a budget of 1, "a" is sampled and the estimator stops the loop before "b" sends its
  // request, so there is one request.
  engine_control::set_estimator_budget(1);
  EXPECT_THAT(sample(), ElementsAre(1));
  EXPECT_EQ(service_->requests().size(), 1u);
}

}  // namespace
