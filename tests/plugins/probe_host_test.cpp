// probe-host: its script language in-process on the test plug-in (probe-test, linked in), and
// the program itself as a user runs it by hand.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe-host/script.h"
#include "support/engine_fixture.h"
#include "support/lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RunProgram;
using testsupport::SplitLines;
using testsupport::TempDir;

namespace {

// Builds a Runner that writes into a string stream, using the linked-in create_object and
// destroy_object, and runs the script on it. The steps go in this order: set the folder that
// relative root lines are resolved against, start, run the script, finish. The count of lines that
// could not be run is stored only when the caller passes a pointer. The braces end the runner
// before its text is split into lines.
std::vector<std::string> run_script(const std::string& script, int* failed = nullptr,
                                    const std::string& script_directory = "") {
  std::ostringstream out;
  {
    // The runner takes the plug-in's factory and destroyer as functions, so a test can pass its
    // own factory, as create_noting_root does below.
    probe_host::Runner runner(out, create_object, destroy_object);
    runner.set_script_directory(script_directory);
    runner.start();
    std::istringstream in(script);
    int bad = runner.run_script(in);
    runner.finish();
    if (failed != nullptr) *failed = bad;
  }
  return SplitLines(out.str());
}

using ProbeHostScript = testsupport::EngineFixture;

TEST_F(ProbeHostScript, ConfigurationListingAndSecretsNeverEchoed) {
  int failed = -1;
  auto lines = run_script(
      "# a comment\n"
      "\n"
      "name\n"
      "set m2 value 2\n"
      "set m1 api_key TOPSECRETKEY\n"
      "set m1 value\n"
      "set m1 colour red\n"
      "set m1 kind shell\n"
      "set a3 fail lost TOPSECRETKEY\\tand more\n"
      "set a3 password\n"
      "list\n"
      "estimator 0\n"
      "sample system 1\n"
      "estimator on\n"
      "sample system 1\n"
      "destroy\n"
      "list\n",
      &failed);
  // Exceptions thrown by the plug-in are reported but do not count as failures. Only the "error"
  // line of "list" after "destroy" does, so the count is 1 although three exception lines appear.
  EXPECT_EQ(failed, 1);  // the "list" after "destroy"
  // "created" comes before the first command, and a log error line comes before its exception
  // line. The first "sample system 1", after "estimator 0", leaves no line. The second, after
  // "estimator on", reaches a3's "fail", whose text shows m1's api_key masked as "***".
  EXPECT_THAT(
      lines,
      ElementsAre("created", "command \"name\"", "name \"test\"", "command \"set m2 value 2\"",
                  "command \"set m1 api_key ***\"", "command \"set m1 value\"",
                  "log error \"metric m1: value not specified\"",
                  "exception RuntimeErrorException \"metric m1: value not specified\"", "command \"set m1 colour red\"",
                  "log error \"metric \\\"m1.colour\\\": invalid field. Available fields are: "
                  "\\\"aggregated\\\", \\\"normalize_by\\\", \\\"value\\\", \\\"text\\\", \\\"file\\\", "
                  "\\\"fail\\\", \\\"api_key\\\".\"",
                  "command \"set m1 kind shell\"",
                  "log error \"[test_metrics:42] assertion failed: test plugin: inconsistent plugin "
                  "name in invocation: shell\"",
                  "exception PanicException \"[test_metrics:42] assertion failed: test plugin: "
                  "inconsistent plugin name in invocation: shell\"",
                  // a secret is hidden wherever it appears, not only in its own field
                  "command \"set a3 fail lost ***\\\\tand more\"", "command \"set a3 password\"",
                  "log error \"metric \\\"a3.password\\\": invalid field. Available fields are: "
                  "\\\"aggregated\\\", \\\"normalize_by\\\", \\\"value\\\", \\\"text\\\", \\\"file\\\", "
                  "\\\"fail\\\", \\\"api_key\\\".\"",
                  "command \"list\"", "metric \"a3\"", "metric \"m1\"", "metric \"m2\"", "command \"estimator 0\"",
                  "command \"sample system 1\"", "command \"estimator on\"", "command \"sample system 1\"",
                  "exception RuntimeException \"lost ***\\tand more\"", "command \"destroy\"", "destroyed",
                  "command \"list\"", "error \"no plug-in object\""));
}

TEST_F(ProbeHostScript, ReportsOfAWindowAndOfEveryScope) {
  int failed = -1;
  auto lines = run_script(
      "set a value 42\n"
      "set b text say \"hi\"\\n\\x01\n"
      "set c value abc\n"
      "set d value 0.5\n"
      "set d aggregated true\n"
      "set d normalize_by duration\n"
      "set e fail it broke\n"
      "window 0.01\n"
      "sample cpu 0 1\n"
      "sample socket 2 0\n",
      &failed);
  // The exception thrown by e in phase 1 is reported, yet no command failed.
  EXPECT_EQ(failed, 0);
  // "window 0.01" samples the system scope at phase 0 and then at phase 1. The non-number "abc"
  // gives nan, and "sample cpu 0 1" and "sample socket 2 0" report nothing from the test plug-in.
  EXPECT_THAT(lines,
              ElementsAre("created", "command \"set a value 42\"", "command \"set b text say \\\"hi\\\"\\\\n\\\\x01\"",
                          "command \"set c value abc\"", "command \"set d value 0.5\"",
                          "command \"set d aggregated true\"", "command \"set d normalize_by duration\"",
                          "command \"set e fail it broke\"", "command \"window 0.01\"",
                          // phase 0: the aggregated metric alone
                          "report_value metric=\"d\" aggregated=true normalize_by=\"duration\" value=0.5",
                          // phase 1: every metric, until one throws
                          "report_value metric=\"a\" aggregated=false normalize_by=\"\" value=42",
                          "report_text metric=\"b\" aggregated=false normalize_by=\"\" text=\"say \\\"hi\\\"\\n\\x01\"",
                          "report_value metric=\"c\" aggregated=false normalize_by=\"\" value=nan",
                          "report_value metric=\"d\" aggregated=true normalize_by=\"duration\" value=0.5",
                          "exception RuntimeException \"it broke\"", "command \"sample cpu 0 1\"",
                          "command \"sample socket 2 0\""));
}

TEST_F(ProbeHostScript, CommandsThatCannotBeRun) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"set m", "usage: set <metric> <field> <value>"},
      {"sample gpu 1", "usage: sample system|cpu|socket ..."},
      {"sample system x", "usage: sample system <phase>"},
      {"sample cpu -1 1", "usage: sample cpu <number> <phase>"},
      {"sample socket 1", "usage: sample socket <number> <phase>"},
      {"window x", "usage: window [cpu <number> | socket <number>] [<seconds>]"},
      {"window cpu", "usage: window [cpu <number> | socket <number>] [<seconds>]"},
      {"window socket -1", "usage: window [cpu <number> | socket <number>] [<seconds>]"},
      {"window cpu 0 x", "usage: window [cpu <number> | socket <number>] [<seconds>]"},
      {"sleep x", "usage: sleep <seconds>"},
      {"sleep -1", "usage: sleep <seconds>"},
      {"sleep 1e300", "sleep: at most 86400 seconds"},
      {"sleep 1e19", "sleep: at most 86400 seconds"},
      {"window 1e300", "window: at most 86400 seconds"},
      {"window cpu 0 86401", "window: at most 86400 seconds"},
      {"estimator maybe", "usage: estimator on|off|<count>"},
      {"param colour red", "usage: param out_directory|shell_command|shell_timeout <value>"},
      {"param shell_timeout soon", "usage: param out_directory|shell_command|shell_timeout <value>"},
      {"create", "a plug-in object exists already"},
      {"frobnicate", "unknown command: frobnicate"},
  };
  // Each case gets a runner of its own, so one bad line cannot affect the next, and "created" is
  // always the first line.
  for (const auto& c : cases) {
    int failed = 0;
    auto lines = run_script(std::string(c.line) + "\n", &failed);
    EXPECT_EQ(failed, 1) << c.line;
    EXPECT_EQ(lines.back(), "error \"" + std::string(c.error) + "\"") << c.line;
    // A "set" line is echoed once it is known which of its words could be a secret.
    if (std::string(c.line).rfind("set ", 0) == 0)
      EXPECT_THAT(lines, ElementsAre("created", lines.back()));
    else
      EXPECT_THAT(lines, ElementsAre("created", "command \"" + std::string(c.line) + "\"", lines.back()));
  }
  // A leading root line, also one that fails, comes before the first object.
  auto lines = run_script("root /nonexistent/tree\n");
  // The object is made only after the leading root lines, even when one of them fails.
  EXPECT_THAT(lines, ElementsAre("command \"root /nonexistent/tree\"", "error \"not a directory: /nonexistent/tree\"",
                                 "created"));
}

// The engine services read files under the root a script sets: a captured tree stands in for
// the machine's own /proc.
TEST_F(ProbeHostScript, RootServesFilesFromACapturedTree) {
  TempDir dir;
  dir.write("tree/proc/sys/kernel/ostype", "Captured\n");
  // The relative "root tree" is taken from the script folder dir.path(). A bare "root", or "root "
  // with a trailing space, returns to the machine's own files. Between them, the absolute path to
  // the same tree is read again, which gives the second "Captured" report.
  auto lines = run_script(
      "set m file /proc/sys/kernel/ostype\n"
      "root tree\n"
      "sample system 1\n"
      "root\n"
      "root " +
          dir.path() +
          "/tree\n"
          "sample system 1\n"
          "root \n"
          "set m file /nonexistent/file\n"
          "sample system 1\n",
      nullptr, dir.path());
  EXPECT_THAT(lines, Contains("command \"root tree\""));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "report_text metric=\"m\" aggregated=false normalize_by=\"\" text=\"Captured\\n\""),
            2);
  // Once the root is cleared, the missing absolute path is looked up on the real file system and
  // fails.
  EXPECT_THAT(lines,
              Contains("exception FileIOException \"cannot read /nonexistent/file: No such file or directory\""));
  // The last "root " line leaves the engine's process-wide root empty again.
  EXPECT_EQ(engine_control::fs_root(), "");
}

// A plug-in may read the engine's files when it is made (probe-proc its labels, probe-msr the
// NMI watchdog): the root lines that lead a script apply to the first object already, while
// the object made later by "create" sees the root of that moment.
std::string g_root_at_create;
// Records the engine's root at the moment the object is made, then makes it as usual.
MetricsPlugin* create_noting_root() {
  g_root_at_create = engine_control::fs_root();
  return create_object();
}

TEST_F(ProbeHostScript, LeadingRootLinesApplyToTheFirstObject) {
  TempDir dir;
  dir.write("tree/proc/loadavg", "1\n");
  dir.write("other/proc/loadavg", "2\n");
  std::ostringstream out;
  {
    probe_host::Runner runner(out, create_noting_root, destroy_object);
    runner.set_script_directory(dir.path());
    runner.start();
    // The sentinel is set after start(), so any later change to it proves the object was made
    // during run_script and not in start().
    g_root_at_create = "(not made)";
    // The comment line and the blank line are skipped. Of the two leading root lines, the last
    // one, "tree", is the root the object sees.
    std::istringstream script("# captured\nroot other\n\nroot tree\nname\n");
    EXPECT_EQ(runner.run_script(script), 0);
    EXPECT_EQ(g_root_at_create, dir.path() + "/tree");
    // A root line that is not leading only changes the root. The object made by "create"
    // afterwards sees "other".
    std::istringstream later("root other\ndestroy\ncreate\n");
    EXPECT_EQ(runner.run_script(later), 0);
    EXPECT_EQ(g_root_at_create, dir.path() + "/other");
    runner.finish();  // made already: nothing more
  }
  // No "created" appears before the two leading root lines.
  EXPECT_THAT(SplitLines(out.str()), ElementsAre("command \"root other\"", "command \"root tree\"", "created",
                                                 "command \"name\"", "name \"test\"", "command \"root other\"",
                                                 "command \"destroy\"", "destroyed", "command \"create\"", "created"));
  // Clears the process-wide root that "root other" left behind, so later tests read the machine's
  // files.
  engine_control::set_fs_root("");
}

TEST(ProbeHostQuote, EscapesForOneLine) {
  // The result is wrapped in double quotes. A quote becomes \", a backslash \\, a newline \n, a
  // tab \t and a carriage return \r. Any other control byte, and 0x7f, becomes \x followed by two
  // lowercase hex digits, e.g. \x01.
  EXPECT_EQ(probe_host::quote("a\"b\\c\nd\te\r\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\r\\x01\\x7f\"");
}

// The program as a user runs it.
TEST(ProbeHostProgram, LoadErrorsAndNamesBesideTheProgram) {
  // A plug-in that cannot be loaded gives status 2, with the dlopen error as an error line on
  // standard output.
  auto missing = RunProgram({PROBE_HOST, "/nonexistent/probe-x.so", "-e", "name"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.out, HasSubstr("error \"dlopen: "));
  // A bare name with no path, like "probe-test", is still found and loaded.
  auto by_name = RunProgram({PROBE_HOST, "probe-test", "-e", "name"});
  EXPECT_EQ(by_name.status, 0);
  EXPECT_EQ(by_name.out, "created\ncommand \"name\"\nname \"test\"\n");
  auto usage = RunProgram({PROBE_HOST});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: probe-host PLUGIN [SCRIPT | -] [-e COMMAND]...\n");
}

// --help says the program's use and the script language, from the text that script.h keeps,
// on standard output with status 0; a wrong invocation gives the usage line on standard error
// and status 2.
TEST(ProbeHostProgram, HelpAndWrongInvocations) {
  const std::string usage = "usage: probe-host PLUGIN [SCRIPT | -] [-e COMMAND]...\n";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto help = RunProgram({PROBE_HOST, flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    EXPECT_THAT(help.out, HasSubstr("\nExit status: 0 when every command could be run"));
    EXPECT_THAT(help.out, HasSubstr(probe_host::kScriptHelp));
  }

  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"no plug-in", {}},
      {"-e without its command", {TEST_PLUGIN_FILE, "-e"}},
      {"a word too many", {TEST_PLUGIN_FILE, "script.probe", "more"}},
  };
  // A wrong invocation writes nothing to standard output, not even "created".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{PROBE_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto wrong = RunProgram(argv);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, usage);
  }
}

// Every command the help names is one the script language knows.
TEST_F(ProbeHostScript, EveryCommandOfTheHelpIsKnown) {
  std::istringstream help(probe_host::kScriptHelp);
  std::vector<std::string> verbs;
  // Help lines are read until the "Output:" heading. A verb line starts with two spaces and a
  // lowercase letter, and the verb runs up to the next space, so "  window [cpu ..." gives
  // "window". A line with no further space gives the rest of the line.
  for (std::string line; std::getline(help, line) && line.rfind("Output:", 0) != 0;) {
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || !std::islower(static_cast<unsigned char>(line[2])))
      continue;
    verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Guards the parse itself: if no verbs were found, the loop below would pass without checking
  // anything.
  ASSERT_THAT(verbs, Contains("window"));
  for (const auto& verb : verbs) {
    auto lines = run_script(verb + "\n");
    // Only an "unknown command" error counts against a verb. Usage errors for missing arguments
    // are expected here.
    EXPECT_THAT(lines, Not(Contains("error \"unknown command: " + verb + "\""))) << verb;
  }
}

// -e commands run first, then the script file, whose folder relative roots are taken from;
// the exit status says whether every command could be run.
TEST(ProbeHostProgram, CommandsScriptFileAndStatus) {
  TempDir dir;
  dir.write("case/tree/proc/loadavg", "0.5 0.4 0.3 1/100 42\n");
  const std::string script = dir.write("case/read.probe", "root tree\nsample system 1\n");
  // The -e command is run first even though it comes after the script on the command line. The
  // script's "root tree" resolves against the script's folder "case".
  auto result = RunProgram({PROBE_HOST, TEST_PLUGIN_FILE, script, "-e", "set m file /proc/loadavg"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "created\n"
            "command \"set m file /proc/loadavg\"\n"
            "command \"root tree\"\n"
            "command \"sample system 1\"\n"
            "report_text metric=\"m\" aggregated=false normalize_by=\"\" text=\"0.5 0.4 0.3 1/100 42\\n\"\n");
  EXPECT_EQ(result.err, "");

  // With no script argument, commands come from standard input. One unknown command makes the
  // status 1.
  auto from_input = RunProgram({PROBE_HOST, TEST_PLUGIN_FILE}, "name\nbogus\n");
  EXPECT_EQ(from_input.status, 1);
  EXPECT_EQ(from_input.out,
            "created\ncommand \"name\"\nname \"test\"\ncommand \"bogus\"\nerror \"unknown command: bogus\"\n");

  // A script of root lines alone still makes its object, after them; so does an empty one.
  auto only_root = RunProgram({PROBE_HOST, TEST_PLUGIN_FILE, "-e", "root " + dir.file("case/tree")}, "");
  EXPECT_EQ(only_root.status, 0);
  EXPECT_EQ(only_root.out, "command \"root " + dir.file("case/tree") + "\"\ncreated\n");
  auto empty = RunProgram({PROBE_HOST, TEST_PLUGIN_FILE}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "created\n");

  // A script file that cannot be read gives status 2, yet the object has already been made by
  // then.
  auto unreadable = RunProgram({PROBE_HOST, TEST_PLUGIN_FILE, dir.file("missing.probe")});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_EQ(unreadable.out, "created\nerror \"cannot read " + dir.file("missing.probe") + "\"\n");
}

}  // namespace
