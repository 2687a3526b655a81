// probe-host: its script language on the Datadog plug-in in-process, and the program itself
// as a user runs it by hand.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> run_script(const std::string& script, int* failed = nullptr) {
  std::ostringstream out;
  {
    probe_host::Runner runner(out, create_object, destroy_object);
    runner.start();
    std::istringstream in(script);
    int bad = runner.run_script(in);
    if (failed != nullptr) *failed = bad;
  }
  return split_lines(out.str());
}

using ProbeHostScript = EngineFixture;

TEST_F(ProbeHostScript, ConfigurationListingAndSecretsNeverEchoed) {
  int failed = -1;
  auto lines = run_script(
      "# a comment\n"
      "\n"
      "name\n"
      "set m2 query avg:x{*} by {h}\n"
      "set m1 api_key TOPSECRETKEY\n"
      "set m1 app_key\n"
      "set m1 colour red\n"
      "set m1 kind shell\n"
      "set m1 api_key bad\\r\\nkey\n"
      "list\n"
      "estimator 0\n"
      "sample system 1\n"
      "estimator on\n"
      "destroy\n"
      "list\n",
      &failed);
  EXPECT_EQ(failed, 1);  // the "list" after "destroy"
  EXPECT_THAT(lines, ElementsAre(
      "created",
      "command \"name\"",
      "name \"datadog\"",
      "command \"set m2 query avg:x{*} by {h}\"",
      "command \"set m1 api_key ***\"",
      "command \"set m1 app_key\"",
      "log error \"metric m1: app_key not specified\"",
      "exception RuntimeErrorException \"metric m1: app_key not specified\"",
      "command \"set m1 colour red\"",
      "log error \"metric \\\"m1.colour\\\": invalid field. Available fields are: \\\"aggregated\\\", "
      "\\\"normalize_by\\\", \\\"api_key\\\", \\\"query\\\", \\\"json_path\\\", \\\"app_key\\\".\"",
      "command \"set m1 kind shell\"",
      "log error \"[datadog_metrics:84] assertion failed: datadog plugin: inconsistent plugin name in invocation: shell\"",
      "exception PanicException \"[datadog_metrics:84] assertion failed: datadog plugin: inconsistent plugin name in invocation: shell\"",
      "command \"set m1 api_key ***\"",
      "log error \"metric m1: api_key contains control characters\"",
      "exception RuntimeErrorException \"metric m1: api_key contains control characters\"",
      "command \"list\"",
      "metric \"m1\"",
      "metric \"m2\"",
      "command \"estimator 0\"",
      "command \"sample system 1\"",
      "command \"estimator on\"",
      "command \"destroy\"",
      "destroyed",
      "command \"list\"",
      "error \"no plug-in object\""));
}

TEST_F(ProbeHostScript, ExceptionsOfSamplingAndBadCommands) {
  int failed = 0;
  auto lines = run_script(
      "set m query q\n"
      "sample system 1\n"
      "sample cpu 0 1\n"
      "sample socket 2 0\n"
      "sample gpu 1\n"
      "sleep x\n"
      "frobnicate\n",
      &failed);
  EXPECT_EQ(failed, 3);
  EXPECT_THAT(lines, Contains("exception RuntimeException \"Invalid parameter(s) for metric: m\""));
  EXPECT_THAT(lines, Contains("error \"unknown command: frobnicate\""));
  EXPECT_THAT(lines, Contains("error \"usage: sleep <seconds>\""));
}

TEST(ProbeHostQuote, EscapesForOneLine) {
  EXPECT_EQ(probe_host::quote("a\"b\\c\nd\te\r\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\r\\x01\\x7f\"");
}

// The program as a user runs it, on the plug-in file as the engine would load it.
TEST(ProbeHostProgram, ShowsConfigurationErrorsOfProbeDatadog) {
  auto result = run_program({PROBE_HOST, KNARVEL_PRODUCT_DIR "/probe-datadog.so"},
                            "name\nset cpu update_interval 1x0\nset cpu update_interval abc\nset cpu query\n"
                            "set cpu api_key K3YVALUE\nlist\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "created\n"
            "command \"name\"\n"
            "name \"datadog\"\n"
            "command \"set cpu update_interval 1x0\"\n"
            "command \"set cpu update_interval abc\"\n"
            "log error \"metric cpu: update_interval is not a number of seconds: abc\"\n"
            "exception RuntimeErrorException \"metric cpu: update_interval is not a number of seconds: abc\"\n"
            "command \"set cpu query\"\n"
            "log error \"metric cpu: query not specified\"\n"
            "exception RuntimeErrorException \"metric cpu: query not specified\"\n"
            "command \"set cpu api_key ***\"\n"
            "command \"list\"\n"
            "metric \"cpu\"\n");
  EXPECT_EQ(result.err, "");
}

TEST(ProbeHostProgram, LoadErrorsAndNamesBesideTheProgram) {
  auto missing = run_program({PROBE_HOST, "/nonexistent/probe-x.so", "-e", "name"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.out, HasSubstr("error \"dlopen: "));
  auto by_name = run_program({PROBE_HOST, "probe-datadog", "-e", "name"});
  EXPECT_EQ(by_name.status, 0);
  EXPECT_EQ(by_name.out, "created\ncommand \"name\"\nname \"datadog\"\n");
}

// The real service is not reachable here: the run happens in a network namespace of its own
// (only a loopback device), so nothing leaves the machine and the host name cannot be found.
TEST(ProbeHostProgram, UnreachableServiceIsReportedWithoutTheKeys) {
  auto probe = run_program({"unshare", "-rn", "true"});
  if (probe.status != 0) GTEST_SKIP() << "no network namespace available (unshare -rn): " << probe.err;
  auto result = run_program({"unshare", "-rn", PROBE_HOST, KNARVEL_PRODUCT_DIR "/probe-datadog.so"},
                            "set cpu query avg:system.cpu.user{*}\n"
                            "set cpu api_key SECRETAPIKEY\n"
                            "set cpu app_key SECRETAPPKEY\n"
                            "set cpu update_interval 60\n"
                            "window\n");
  EXPECT_EQ(result.status, 0) << result.err;
  auto lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;  // phase 0 skips the metric, phase 1 fails
  EXPECT_EQ(lines[5], "command \"window\"");
  EXPECT_THAT(lines[6], ::testing::MatchesRegex(
      "log error \"DatadogPlugin: metric host unreachable \\(url: /api/v1/query\\?from=[0-9]+&to=[0-9]+"
      "&query=avg%3Asystem\\.cpu\\.user%7B%2A%7D\\)\""));
  EXPECT_EQ(lines[7], "exception RuntimeErrorException " + lines[6].substr(10));
  EXPECT_THAT(result.out, Not(HasSubstr("SECRETAPIKEY")));
  EXPECT_THAT(result.out, Not(HasSubstr("SECRETAPPKEY")));
}

}  // namespace
