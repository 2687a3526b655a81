// probe-datadog as a user runs it by hand, in probe-host. The configuration answers are golden
// cases (tests/fixtures/plugins/datadog); what depends on the clock is checked here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/lines.h"
#include "support/run_program.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RunProgram;

namespace {

// The real service is not reachable here: the run happens in a network namespace of its own
// (only a loopback device), so nothing leaves the machine and the host name cannot be found.
TEST(ProbeHostProgram, UnreachableServiceIsReportedWithoutTheKeys) {
  auto probe = RunProgram({"unshare", "-rn", "true"});
  if (probe.status != 0) GTEST_SKIP() << "no network namespace available (unshare -rn): " << probe.err;
  auto result = RunProgram({"unshare", "-rn", PROBE_HOST, PLUGIN_FILE},
                           "set cpu query avg:system.cpu.user{*}\n"
                           "set cpu api_key SECRETAPIKEY\n"
                           "set cpu app_key SECRETAPPKEY\n"
                           "set cpu update_interval 60\n"
                           "window\n");
  EXPECT_EQ(result.status, 0) << result.err;
  auto lines = testsupport::SplitLines(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;  // phase 0 skips the metric, phase 1 fails
  EXPECT_EQ(lines[5], "command \"window\"");
  EXPECT_THAT(lines[6],
              ::testing::MatchesRegex(
                  "log error \"DatadogPlugin: metric host unreachable \\(url: /api/v1/query\\?from=[0-9]+&to=[0-9]+"
                  "&query=avg%3Asystem\\.cpu\\.user%7B%2A%7D\\)\""));
  EXPECT_EQ(lines[7], "exception RuntimeErrorException " + lines[6].substr(10));
  EXPECT_THAT(result.out, Not(HasSubstr("SECRETAPIKEY")));
  EXPECT_THAT(result.out, Not(HasSubstr("SECRETAPPKEY")));
}

}  // namespace
