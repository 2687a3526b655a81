// probe-dynatrace against an in-process HTTPS service on a loopback port, trusted through a
// certificate authority made at test time (SSL_CERT_FILE). The plug-in's domain suffix is
// empty here and the server_id "localhost", unless a test says otherwise.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dynatrace/dynatrace_metrics.h"
#include "https_endpoints.h"
#include "support/engine_fixture.h"

using ::testing::ElementsAre;
using testsupport::EngineFixture;
using testsupport::RecordingSink;

namespace {

// Token that configure() puts on every metric. Tests check that it reaches the Authorization
// header and that logged error lines leave it out.
const char* const kToken = "dt0c01.SECRET-4444";

// Builds a metrics-query reply holding one result with one series. Both arguments go into the JSON
// arrays verbatim, so a caller can pass null, a quoted string or nothing to get a malformed reply.
// For example, series_reply("1000,2000", "7.5,8") gives "timestamps":[1000,2000],"values":[7.5,8].
std::string series_reply(const std::string& timestamps, const std::string& values) {
  return R"({"totalCount":1,"resolution":"1m","result":[{"metricId":"builtin:host.cpu.usage","data":[{"dimensions":[],)"
         R"("timestamps":[)" +
         timestamps + R"(],"values":[)" + values + "]}]}]}";
}

// Each test gets a new HTTPS service and a plugin pointed at its port, so queued replies and
// recorded requests never carry over between tests.
class Dynatrace : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    https_ = std::make_unique<fakes::TrustedHttpsService>();
    plugin_ = std::make_unique<DynatracePlugin>("", https_->port());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the plugin goes first, then the service, then
    // the engine fixture.
    plugin_.reset();
    https_.reset();
    EngineFixture::TearDown();
  }

  // Sets only the three fields sampling requires. type and json_path keep their defaults,
  // metric-api-v2 and /result/0/data/0, as AcceptedFieldsDefaultsAndTheInvalidFieldLine shows. It
  // is static so tests can configure plugins of their own.
  static void configure(DynatracePlugin& plugin, const std::string& metric,
                        const std::string& query = "metricSelector=builtin:host.cpu.usage",
                        const std::string& server_id = "localhost") {
    plugin.set_metric_parameter(metric, "query", query);
    plugin.set_metric_parameter(metric, "api_token", kToken);
    plugin.set_metric_parameter(metric, "server_id", server_id);
  }
  // Configures the fixture's own plugin with the default query and server_id.
  void configure(const std::string& metric) { configure(*plugin_, metric); }

  // The fake behind the HTTPS endpoint, where tests queue replies and read back the requests it
  // received.
  fakes::FakeService& service() { return https_->service(); }

  // One phase-1 sample of every metric; the reported values.
  std::vector<double> sample() { return sample(*plugin_); }
  static std::vector<double> sample(DynatracePlugin& plugin) {
    RecordingSink sink;
    plugin.sample_system(&sink, 1);
    std::vector<double> values;
    // Only the values are kept, so tests match metrics by the order of samples, which follows
    // metric names in sorted order.
    for (const auto& s : sink.samples) values.push_back(s.value);
    return values;
  }

  std::unique_ptr<fakes::TrustedHttpsService> https_;
  std::unique_ptr<DynatracePlugin> plugin_;
};

// Inside the query text, ':' in a parameter value becomes %3A, while '=' and '&' keep separating
// parameters. Of the two points in the reply, the first value, 7.5, is the one reported. A
// successful request logs nothing.
TEST_F(Dynatrace, MetricsApiRequestWithTokenHeader) {
  configure(*plugin_, "cpu", "metricSelector=builtin:host.cpu.usage:avg&resolution=Inf&from=now-5m");
  service().push_reply({.body = series_reply("1000,2000", "7.5,8")});
  EXPECT_THAT(sample(), ElementsAre(7.5));

  auto requests = service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/api/v2/metrics/query?metricSelector=builtin%3Ahost.cpu.usage%3Aavg&resolution=Inf&from=now-5m");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Api-Token ") + kToken);
  EXPECT_TRUE(logs().empty());
}

// With domain suffix "host" and server_id "local", the request host is "local" + "host" =
// "localhost". That matches both the loopback address and the certificate, and the Host header
// adds the port.
TEST_F(Dynatrace, HostIsTheServerIdFollowedByTheDomainSuffix) {
  DynatracePlugin plugin("host", https_->port());
  configure(plugin, "m", "metricSelector=x", "local");
  service().push_reply({.body = series_reply("1", "2")});
  EXPECT_THAT(sample(plugin), ElementsAre(2));  // the certificate names "localhost": checked and passed
  EXPECT_EQ(service().requests().at(0).header("Host"), "localhost:" + std::to_string(https_->port()));
}

// The query text of each type and the request target it gives.
TEST_F(Dynatrace, RequestTargetsOfBothApis) {
  // For metric-api-v2 each parameter value is percent-encoded: ' ' becomes %20, '#' %23, '%' %25,
  // '+' %2B, and UTF-8 é becomes %C3%A9. In "x=y&&flag", only the first '=' separates name from
  // value, the empty parameter between the two '&' is kept, and "flag" with no '=' passes through
  // unchanged. For timeseries-api-v1, the text before the first '?' is a single path segment: '/'
  // becomes %2F, and a segment of exactly ".." becomes %2E%2E.
  struct Case {
    const char* type;
    const char* query;
    const char* target;
  } cases[] = {
      {"metric-api-v2", "metricSelector=a", "/api/v2/metrics/query?metricSelector=a"},
      {"metric-api-v2", "metricSelector=a b#c%d+e", "/api/v2/metrics/query?metricSelector=a%20b%23c%25d%2Be"},
      {"metric-api-v2", "metricSelector=x=y&&flag", "/api/v2/metrics/query?metricSelector=x%3Dy&&flag"},
      {"metric-api-v2", "entitySelector=type(\"HOST\"),tag(\"é\")",
       "/api/v2/metrics/query?entitySelector=type%28%22HOST%22%29%2Ctag%28%22%C3%A9%22%29"},
      {"timeseries-api-v1", "com.dynatrace.builtin:host.cpu.user",
       "/api/v1/timeseries/com.dynatrace.builtin%3Ahost.cpu.user"},
      {"timeseries-api-v1", "com.dynatrace.builtin:host.cpu.user?includeData=true&relativeTime=hour",
       "/api/v1/timeseries/com.dynatrace.builtin%3Ahost.cpu.user?includeData=true&relativeTime=hour"},
      {"timeseries-api-v1", "a b/c#d?x=1 2", "/api/v1/timeseries/a%20b%2Fc%23d?x=1%202"},
      {"timeseries-api-v1", "../../v2/other", "/api/v1/timeseries/..%2F..%2Fv2%2Fother"},
      {"timeseries-api-v1", "..", "/api/v1/timeseries/%2E%2E"},
      {"timeseries-api-v1", "..?x=1", "/api/v1/timeseries/%2E%2E?x=1"},
  };
  // A default reply answers every request, however many cases there are, so no case depends on the
  // queue.
  service().set_default_reply({.body = series_reply("1", "1")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case uses a new plugin, so only that case's type and query shape the request.
    DynatracePlugin plugin("", https_->port());
    configure(plugin, "m", c.query);
    plugin.set_metric_parameter("m", "type", c.type);
    sample(plugin);
    // back() is the request this case just sent, since earlier cases' requests stay recorded.
    EXPECT_EQ(service().requests().back().target, c.target);
  }
}

// Replies 1 and 2 are identical: the first reports 7.5, and the second gives NaN because its point
// is not newer. 3000.9 is newer, so 9 is reported, but the timestamp is stored as the integer
// 3000. The fourth reply at 3000 is therefore not newer either and gives NaN.
TEST_F(Dynatrace, SamePointIsReportedOnceNewerPointAgain) {
  configure("m");
  service().push_reply({.body = series_reply("1000,2000", "7.5,8")});
  service().push_reply({.body = series_reply("1000,2000", "7.5,8")});
  service().push_reply({.body = series_reply("3000.9", "9")});
  service().push_reply({.body = series_reply("3000", "9")});  // the same time as an integer
  EXPECT_THAT(sample(), ElementsAre(7.5));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(9));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_EQ(plugin_->metrics().at("m").last_timestamp, 3000);
}

// Every malformed reply yields exactly one NaN sample and no log line. Malformed here covers a
// non-number value or timestamp, a timestamp out of 64-bit range, a missing series, a v1-shaped
// reply read with the v2 default path, a json_path without a leading '/', a comment, trailing data
// or a NUL after the document, and nesting 100000 levels deep.
TEST_F(Dynatrace, RepliesWithoutANumberGiveNaN) {
  struct Case {
    const char* name;
    std::string body;
    std::string json_path;
  } cases[] = {
      {"string value", series_reply("6", "\"42\""), ""},
      {"no values", series_reply("6", ""), ""},
      {"no data", R"({"result":[{"metricId":"x","data":[]}]})", ""},
      {"no result", R"({"totalCount":0,"result":[]})", ""},
      {"timestamp not a number", series_reply("\"t\"", "1"), ""},
      {"timestamp beyond 64 bits", series_reply("1e300", "1"), ""},
      {"timestamps missing", R"({"result":[{"data":[{"values":[1]}]}]})", ""},
      {"timeseries v1 reply with the default path", R"({"result":{"dataPoints":{"HOST-1":[[1000,5.0]]}}})", ""},
      {"path without a slash", series_reply("7", "1"), "result/0/data/0"},
      {"not JSON", "<html>busy</html>", ""},
      {"JSON with a comment", "{/*x*/\"result\":[]}", ""},
      {"NUL and data behind the document", series_reply("9", "1") + std::string("\0{}", 3), ""},
      {"data behind the document", series_reply("10", "1") + " {}", ""},
      {"nested too deeply", series_reply("8", std::string(100000, '[') + std::string(100000, ']')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the plugin resets the stored last timestamp to 0, so every case's point would
    // count as new.
    plugin_ = std::make_unique<DynatracePlugin>("", https_->port());
    configure("m");
    if (!c.json_path.empty()) plugin_->set_metric_parameter("m", "json_path", c.json_path);
    service().push_reply({.body = c.body});
    auto values = sample();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(std::isnan(values[0]));
  }
  EXPECT_TRUE(logs().empty());
}

// With an empty json_path, the whole document is read as the series. "second" takes the second
// series of the first result, so it reports -4 rather than 1.
TEST_F(Dynatrace, JsonPathAddressesAnotherSeriesOrTheRoot) {
  configure("root");
  plugin_->set_metric_parameter("root", "json_path", "");
  plugin_->set_metric_parameter("root", "type", "timeseries-api-v1");
  configure("second");
  plugin_->set_metric_parameter("second", "json_path", "/result/0/data/1");
  service().push_reply({.body = R"({"timestamps":[5],"values":[3.25]})"});  // "root" sorts first
  service().push_reply(
      {.body = R"({"result":[{"data":[{"timestamps":[1],"values":[1]},{"timestamps":[2],"values":[-4]}]}]})"});
  EXPECT_THAT(sample(), ElementsAre(3.25, -4));
}

// A null value reports NaN, but its timestamp 5 is still stored. The next reply at 5 is therefore
// stale, even though its value is 9, and only 6 counts as new.
TEST_F(Dynatrace, NullValueStillBecomesTheLastReportedPoint) {
  configure("m");
  service().push_reply({.body = series_reply("5", "null")});
  service().push_reply({.body = series_reply("5", "9")});  // same timestamp: not new
  service().push_reply({.body = series_reply("6", "9")});
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(9));
}

// A reply with no series reports NaN and leaves the stored timestamp at 100. That is why the
// repeated point at 100 after it still counts as stale.
TEST_F(Dynatrace, AReplyWithoutTheValueKeepsTheLastReportedPoint) {
  configure("m");
  service().push_reply({.body = series_reply("100", "1")});
  service().push_reply({.body = R"({"result":[]})"});
  service().push_reply({.body = series_reply("100", "1")});  // stale: must not count as new
  service().push_reply({.body = series_reply("101", "2")});
  EXPECT_THAT(sample(), ElementsAre(1));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_TRUE(std::isnan(sample()[0]));
  EXPECT_THAT(sample(), ElementsAre(2));
}

// Any status other than 200 is treated as unreachable, whatever the body says. The logged line
// carries the request target but not the token, no sample is emitted, and sampling stops at the
// first failing metric.
TEST_F(Dynatrace, StatusOtherThan200IsUnreachableLoggedWithThePathAndNoToken) {
  configure("a");
  configure("b");
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    service().push_reply({.status = status, .body = R"({"error":{"code":401}})"});
    // Taken before sampling, so a growth of exactly one shows that a single request was sent.
    size_t before = service().requests().size();
    RecordingSink sink;
    expect_logged_error([&] { plugin_->sample_system(&sink, 1); },
                        "DynatracePlugin: metric host unreachable (url: /api/v2/metrics/query?metricSelector="
                        "builtin%3Ahost.cpu.usage)");
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_EQ(service().requests().size(), before + 1);  // "b" was not queried
  }
}

// Each endpoint fails at the transport level. The v1 target treats the whole query as a path
// segment, so "metricSelector=q" becomes "metricSelector%3Dq".
TEST_F(Dynatrace, TransportFailuresAreUnreachable) {
  fakes::FailingEndpoints endpoints(https_->authority());
  for (const auto& endpoint : endpoints.all()) {
    SCOPED_TRACE(endpoint.name);
    DynatracePlugin plugin("", endpoint.port);
    configure(plugin, "m", "metricSelector=q");
    plugin.set_metric_parameter("m", "type", "timeseries-api-v1");
    RecordingSink sink;
    expect_logged_error([&] { plugin.sample_system(&sink, 1); },
                        "DynatracePlugin: metric host unreachable (url: /api/v1/timeseries/metricSelector%3Dq)");
    EXPECT_TRUE(sink.samples.empty());
  }
  // No endpoint received a request past the TLS stage.
  EXPECT_EQ(endpoints.requests_past_tls(), 0u);
}

// At phase 0, a metric that is not aggregated is skipped without any check. At phase 1, an
// incomplete record or an unknown or empty type throws without logging. No case sends a request.
TEST_F(Dynatrace, SamplingRefusesAnIncompleteRecordWithoutALogLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"only normalize_by", {{"normalize_by", ""}}},
      {"no query", {{"api_token", "t"}, {"server_id", "localhost"}}},
      {"no api_token", {{"query", "q"}, {"server_id", "localhost"}}},
      {"no server_id", {{"query", "q"}, {"api_token", "t"}}},
      {"other type", {{"query", "q"}, {"api_token", "t"}, {"server_id", "localhost"}, {"type", "metric-api-v3"}}},
      {"empty type", {{"query", "q"}, {"api_token", "t"}, {"server_id", "localhost"}, {"type", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynatracePlugin plugin("", https_->port());
    for (const auto& [field, value] : c.fields) plugin.set_metric_parameter("m", field, value);
    RecordingSink sink;
    plugin.sample_system(&sink, 0);  // not aggregated: not checked at phase 0
    expect_unlogged_exception([&] { plugin.sample_system(&sink, 1); }, "Invalid parameter(s) for metric: m");
    EXPECT_TRUE(sink.samples.empty());
  }
  EXPECT_TRUE(service().requests().empty());
}

// Each refused value logs its error and is not stored, though the record itself is created.
// server_id must be one DNS label: no '.', '/', ':', '@' or space, no leading or trailing '-', and
// at most 63 characters, so 64 'a' fail. api_token may not contain CR, LF or NUL, so it cannot
// split the header line.
TEST_F(Dynatrace, FieldChecksWithTheirTexts) {
  struct Case {
    const char* field;
    std::string value;
    const char* text;
  } cases[] = {
      {"query", "", "metric m: query not specified"},
      {"server_id", "", "metric m: server_id not specified"},
      {"api_token", "", "metric m: api_token name not specified"},
      {"api_token", "t\r\nX-Evil: 1", "metric m: api_token contains control characters"},
      {"api_token", std::string("t\0u", 3), "metric m: api_token contains control characters"},
      {"server_id", "evil.example", "metric m: server_id must be a single DNS label"},
      {"server_id", "abc/def", "metric m: server_id must be a single DNS label"},
      {"server_id", "abc:8443", "metric m: server_id must be a single DNS label"},
      {"server_id", "user@abc", "metric m: server_id must be a single DNS label"},
      {"server_id", "-abc", "metric m: server_id must be a single DNS label"},
      {"server_id", "abc-", "metric m: server_id must be a single DNS label"},
      {"server_id", "a b", "metric m: server_id must be a single DNS label"},
      {"server_id", std::string(64, 'a'), "metric m: server_id must be a single DNS label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // Nothing is sampled, so the plugin needs no port.
    DynatracePlugin plugin;
    expect_logged_error([&] { plugin.set_metric_parameter("m", c.field, c.value); }, c.text);
    const auto& record = plugin.metrics().at("m");  // the record exists, the value is not stored
    EXPECT_TRUE(record.query.empty() && record.server_id.empty() && record.api_token.empty());
  }
}

// try_emplace creates the record through metrics() directly, which exposes the defaults before any
// field is set.
TEST_F(Dynatrace, AcceptedFieldsDefaultsAndTheInvalidFieldLine) {
  DynatracePlugin plugin;
  const auto& record = plugin.metrics().try_emplace("m", "m").first->second;
  EXPECT_EQ(record.type, "metric-api-v2");
  EXPECT_EQ(record.json_path, "/result/0/data/0");
  EXPECT_EQ(record.last_timestamp, 0);

  // "kind" must equal the plugin's name. Any other name is an assertion failure, as the end of
  // this test shows.
  plugin.set_metric_parameter("m", "kind", "dynatrace");
  plugin.set_metric_parameter("m", "type", "anything");  // stored; sampling refuses it
  plugin.set_metric_parameter("m", "json_path", "");
  plugin.set_metric_parameter("m", "server_id", "abc12345");
  plugin.set_metric_parameter("m", "server_id", "Env-2");  // replaced
  plugin.set_metric_parameter("m", "server_id", std::string(63, 'z'));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(record.type, "anything");
  EXPECT_EQ(record.json_path, "");
  EXPECT_EQ(record.server_id, std::string(63, 'z'));
  EXPECT_EQ(plugin.get_name(), "dynatrace");

  // An unknown field is logged with the list of accepted fields rather than thrown.
  plugin.set_metric_parameter("m", "api_key", "x");
  EXPECT_THAT(error_logs(), ElementsAre("metric \"m.api_key\": invalid field. Available fields are: \"aggregated\", "
                                        "\"normalize_by\", \"api_token\", \"query\", \"json_path\", \"server_id\"."));
  // A mismatched kind throws PanicException after logging the failed assertion.
  EXPECT_THROW(plugin.set_metric_parameter("m", "kind", "newrelic"), PanicException);
  EXPECT_EQ(
      error_logs().back(),
      "[dynatrace_metrics:84] assertion failed: dynatrace plugin: inconsistent plugin name in invocation: newrelic");
}

}  // namespace
