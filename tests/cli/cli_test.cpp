// The controller's command line: parsing, help layout, exit statuses, version texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/cli.h"
#include "support/run_program.h"
#include "utils/version.h"

namespace {

// The controller program in the build directory; each case that checks a whole command line runs
// it as a separate process through RunProgram.
const std::string kCtl = std::string(KNARVEL_BINARY_DIR) + "/product/knarvel-ctl";

// Reads in binary mode so line endings come back unchanged; a file that cannot be opened gives an
// empty string, because inserting the unopened buffer copies nothing.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A missing fixture reads as empty, so the comparison that uses it fails instead of throwing.
std::string fixture(const std::string& name) {
  return readFile(std::string(KNARVEL_SOURCE_DIR) + "/tests/fixtures/cli/" + name);
}

// The application help names the program file's modification time; golden files hold a
// fixed text in its place.
std::string maskBuildTime(const std::string& help) {
  std::string out = help;
  // Only the first build-time label is masked; help without one is returned as it stands.
  size_t at = out.find("build time: ");
  if (at == std::string::npos) return out;
  // 12 is the length of "build time: ", so at now points at the first character of the stamp.
  at += 12;
  // On a last line with no newline eol is npos, and substr and replace below then take the rest of
  // the text.
  size_t eol = out.find('\n', at);
  std::string stamp = out.substr(at, eol - at);
  // date, time, zone offset, zone name
  if (stamp.size() < 25 || stamp[4] != '-' || stamp[10] != ' ' || stamp[13] != ':') return out;
  // A stamp of the form YYYY-MM-DD hh:mm:ss +zzzz NAME has '-' at 4, ' ' at 10 and ':' at 13 and
  // is at least 25 long; it becomes the placeholder. A stamp of any other shape stays, so the
  // golden comparison fails and shows it.
  return out.replace(at, eol - at, "<BUILD TIME>");
}

// Each case expects status 0, an empty standard error and standard output equal to its golden file
// once masked; the spellings that share a file must therefore print identical text.
TEST(CommandLine, GoldenHelpTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{}, "app_help.txt"},
      {{"--help"}, "app_help.txt"},
      {{"help"}, "app_help.txt"},
      {{"h"}, "app_help.txt"},
      {{"run", "--help"}, "run_help.txt"},
      {{"run", "-h"}, "run_help.txt"},
      {{"run", "extra", "--help"}, "run_help.txt"},  // flags may follow arguments
      {{"nats_server", "--help"}, "nats_server_help.txt"},
      {{"help", "run"}, "run_help_topic.txt"},
      {{"help", "stop"}, "stop_help_topic.txt"},
      {{"help", "login"}, "login_help_topic.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kCtl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProgramResult r = testsupport::RunProgram(argv);
    // Names the golden file in every failure reported during this iteration.
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(maskBuildTime(r.out), fixture(c.golden));
    EXPECT_EQ(r.err, "");
  }
}

// Status 3 marks an unknown help topic, 1 a flag or argument error and 0 a version request. Only
// the start of standard output is compared, because a usage error is followed by help text;
// standard error must match whole.
TEST(CommandLine, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;  // start of standard output
    std::string err;         // whole standard error
  } cases[] = {
      {{"frobnicate"}, 3, "", "No help topic for 'frobnicate'\n"},
      {{"help", "frobnicate"}, 3, "", "No help topic for 'frobnicate'\n"},
      {{"--version"}, 0, "Ostrivan Knarvel Runtime Controller version 2022-11-30_12:21_[UTC] V2.7.0\n", ""},
      {{"-v"}, 0, "Ostrivan Knarvel Runtime Controller version 2022-11-30_12:21_[UTC] V2.7.0\n", ""},
      {{"--frob"},
       1,
       "Incorrect Usage. flag provided but not defined: -frob\n\nNAME:\n",
       "level=error msg=\"knarvel-ctl stopped:flag provided but not defined: -frob\"\n"},
      {{"run", "--frob"},
       1,
       "Incorrect Usage: flag provided but not defined: -frob\n\nNAME:\n   knarvel-ctl run\n",
       "level=error msg=\"knarvel-ctl stopped:flag provided but not defined: -frob\"\n"},
      {{"nats_server", "--host"},
       1,
       "Incorrect Usage: flag needs an argument: -host\n\n",
       "level=error msg=\"knarvel-ctl stopped:flag needs an argument: -host\"\n"},
      {{"run", "--reset=maybe"},
       1,
       "Incorrect Usage: invalid boolean value \"maybe\" for -reset: parse error\n\n",
       "level=error msg=\"knarvel-ctl stopped:invalid boolean value \\\"maybe\\\" for -reset: parse error\"\n"},
      // a login refused before anything is asked or sent
      {{"login", "--server", "bad host", "--email", "user@example.com", "--pass", "x"},
       1,
       "",
       "level=error msg=\"knarvel-ctl stopped:[bad host] is not a valid FQDN\"\n"},
      {{"logout", "---x"},
       1,
       "Incorrect Usage: bad flag syntax: ---x\n\n",
       "level=error msg=\"knarvel-ctl stopped:bad flag syntax: ---x\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kCtl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProgramResult r = testsupport::RunProgram(argv);
    // The empty check guards c.args[0], although every case here has at least one argument.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.status, c.status);
    // substr clamps to the output's length, so an output shorter than the prefix fails the
    // comparison instead of throwing.
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(r.err, c.err);
  }
}

// Parses a run command line into a fresh CmdLine without running its action.
config::CmdLine parseRun(std::vector<std::string> args) {
  config::CmdLine cmd;
  app::Records records;
  // NewApp ties the commands' flags to cmd, which is how parsing the run flags below fills it.
  auto a = app::NewApp("knarvel-ctl", cmd, records);
  const cli::Command* run = a->Find("run");
  std::vector<std::string> rest;
  // Arguments that are not flags go to rest and are dropped; a parse error fails the calling test,
  // but cmd is still returned as far as it was filled.
  utils::Error err = cli::ParseFlags(run->flags, args, &rest);
  EXPECT_FALSE(err) << err.text();
  return cmd;
}

TEST(CommandLine, RunFlagsFillCmdLine) {
  // Repeated --knobs gather in order, in both the separate and the = form; a bare --reset sets the
  // boolean; Mode, never given, ends as "tune".
  config::CmdLine c = parseRun({"--knobs", "a.yaml", "--knobs=b.yaml", "--reset", "--session", "S1", "--settings",
                                "s.yaml", "--http-port", "8080"});
  EXPECT_EQ(c.Knobs, (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_TRUE(c.Reset);
  EXPECT_EQ(c.SessionId, "S1");
  EXPECT_EQ(c.Settings, "s.yaml");
  EXPECT_EQ(c.Mode, "tune");
  EXPECT_EQ(c.HttpPort, "8080");

  // An explicitly empty --mode replaces the default instead of being ignored.
  EXPECT_EQ(parseRun({"--mode", ""}).Mode, "");
  EXPECT_EQ(parseRun({"--mode=best"}).Mode, "best");
  // Each call parses into a fresh CmdLine, so nothing set by an earlier call carries over.
  EXPECT_EQ(parseRun({"--knobs", "embedded"}).Knobs, (std::vector<std::string>{"embedded"}));

  // the stop command shares the record but has no flags: nothing is filled in for it
  config::CmdLine stop;
  app::Records records;
  auto a = app::NewApp("knarvel-ctl", stop, records);
  // Mode is still empty after NewApp alone, so the "tune" default is put in place only when the
  // run flags are parsed.
  EXPECT_EQ(stop.Mode, "");
}

// One or two leading dashes mean the same; parsing stops at "--", at a lone "-" or at the first
// argument that is not a flag, and the arguments from there on are returned in rest; a bool flag
// never takes the next argument.
TEST(CommandLine, FlagSyntax) {
  bool b = false;
  std::string s;
  std::vector<std::string> v;
  std::vector<cli::Flag> flags = {cli::Flag::Bool("start", "", &b), cli::Flag::String("host", "", &s),
                                  cli::Flag::StringSlice("knobs", "", &v)};
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-start", "x"}, "", {"x"}},
      {{"--start=false", "--", "--host"}, "", {"--host"}},
      {{"--host", "--start"}, "", {}},  // a value flag takes the next argument whatever it is
      {{"-host=a=b"}, "", {}},
      {{"-"}, "", {"-"}},
      {{"--start", "true"}, "", {"true"}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--knobs"}, "flag needs an argument: -knobs", {}},
      {{"--start=yes"}, "invalid boolean value \"yes\" for -start: parse error", {}},
      {{"--nope"}, "flag provided but not defined: -nope", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rest;
    utils::Error err = cli::ParseFlags(flags, c.args, &rest);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(err.text(), c.err);
    // rest is checked only when parsing succeeded; the error cases say nothing about what it
    // holds.
    if (c.err.empty()) {
      EXPECT_EQ(rest, c.rest);
    }
  }
}

TEST(CommandLine, GivenFlagsCountWhateverTheirValue) {
  bool b = false;
  std::string s;
  // "start, s" gives the bool two names, listed as start in given.
  std::vector<cli::Flag> flags = {cli::Flag::Bool("start, s", "", &b), cli::Flag::String("host", "", &s)};
  std::vector<std::string> rest, given;
  // a flag given again (under any of its names) counts once: "--port 1 --port 2" is one flag
  ASSERT_FALSE(cli::ParseFlags(flags, {"-s", "--host", "", "--start=false", "--host=h"}, &rest, &given));
  // Each flag is listed once, by its first name, in the order it first appears, even when given
  // again, under its other name or with a false or empty value; the last value given wins.
  EXPECT_EQ(given, (std::vector<std::string>{"start", "host"}));
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "h");
}

TEST(TabFormat, AlignsColumnBlocks) {
  // A block is padded to its widest first cell plus two spaces: "ccc" is 3 wide, so "a" is padded
  // to 5. In the third case "  --x V" is 7 wide, so the empty cell on the next line becomes 9
  // spaces.
  EXPECT_EQ(cli::TabFormat("a\tb\nccc\td\n"), "a    b\nccc  d\n");
  // a line without the column ends the block
  EXPECT_EQ(cli::TabFormat("a\tb\nplain\nlong-cell\tc\n"), "a  b\nplain\nlong-cell  c\n");
  // empty leading cells continue a block
  EXPECT_EQ(cli::TabFormat("  --x V\tone\n\ttwo\n"), "  --x V  one\n         two\n");
  EXPECT_EQ(cli::TabFormat("no tabs at all\n"), "no tabs at all\n");
}

TEST(Version, Texts) {
  // Init runs first so both values are set before they are read; the display form differs from
  // currentVersion, which is lower case and starts with "v".
  version::Init();
  EXPECT_EQ(version::DisplayVersion(), "2022-11-30_12:21_[UTC] V2.7.0");
  EXPECT_EQ(version::currentVersion, "v2.7.0");
}

TEST(TimeText, GoLayout) {
  // TZ is set and tzset re-reads it, so the local-time layout is the same on every machine; the
  // setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(cli::TimeText(1669810860, 0), "2022-11-30 12:21:00 +0000 UTC");
  // The second argument is in nanoseconds: 120000000 is 0.12 s, shown with trailing zeros dropped,
  // and zero shows no fraction at all.
  EXPECT_EQ(cli::TimeText(1669810860, 120000000), "2022-11-30 12:21:00.12 +0000 UTC");
}

}  // namespace
