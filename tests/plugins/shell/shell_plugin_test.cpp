// probe-shell loaded by probe-host, the way the engine loads it, with real shells.

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_group.h"
#include "support/lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// Passed to posix_spawn so that the host started by start_program gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts a program without waiting for it, its standard streams on /dev/null; its pid.
pid_t start_program(const std::vector<std::string>& argv) {
  // Each standard stream is opened on /dev/null in the child, so the host's output does not mix
  // with the test's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure by its return value, and any failure becomes -1, which the
  // caller's ASSERT_GT catches. args[0] is taken as a path, with no PATH search.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps every ended child of ours (orphans included, while we are their subreaper).
void reap_ended_children() {
  // WNOHANG makes waitpid return 0 when children remain but none has ended, and -1 when none
  // remain, so the loop ends either way without blocking.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// True when a process named "sleep" that is not a zombie is in the group; the name is the one
// between the parentheses of its stat line.
bool runs_sleep(int group) {
  for (const auto& member : shelltest::running_in_group(group)) {
    if (member.name == "sleep") return true;
  }
  return false;
}

class ShellPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both binaries come from the build; when either is missing, every test of this fixture is
    // skipped rather than failed.
    if (::access(host.c_str(), X_OK) != 0 || ::access(plugin.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "probe-host or probe-shell.so not built";
    }
  }

  // A probe-host script with every "@" replaced by the test's directory, written there; its path.
  std::string write_script(std::string script) {
    // Each pass replaces the first remaining '@' by the directory path, so "touch @/once" becomes
    // "touch <dir>/once".
    for (size_t at; (at = script.find('@')) != std::string::npos;) script.replace(at, 1, dir.path());
    return dir.write("script", script);
  }

  // Runs a probe-host script (with "@" for the test's directory); the output lines, without
  // the echoed commands.
  std::vector<std::string> host_run(const std::string& script) {
    // The host gets the plugin file and the script path as arguments. A nonzero exit only adds a
    // failure, and the lines are still returned so the test's own checks run too.
    auto result = testsupport::RunProgram({host, plugin, write_script(script)});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    for (const auto& line : testsupport::SplitLines(result.out)) {
      // rfind at position 0 tests for a prefix: lines starting with "command " are the host's echo
      // of each script command and are dropped.
      if (line.rfind("command ", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

  // Whole-line equality, so a line must match exactly, quotes and escapes included.
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  // The position of the first equal line, or -1; tests compare positions to check the order of the
  // output.
  static int index_of(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
  // Only the report lines, in output order, so tests can compare the exact sequence of reported
  // values.
  static std::vector<std::string> reports(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& l : lines) {
      if (l.rfind("report_", 0) == 0) found.push_back(l);
    }
    return found;
  }
  // The exact report line the host prints for a text value, with normalize_by always empty;
  // text("m", "0", true) gives report_text metric="m" aggregated=true normalize_by="" text="0".
  static std::string text(const std::string& metric, const std::string& value, bool aggregated = false) {
    return "report_text metric=\"" + metric + "\" aggregated=" + (aggregated ? "true" : "false") +
           " normalize_by=\"\" text=\"" + value + "\"";
  }

  // A fixture member, so each test has its own directory and files such as order, once, ran and
  // group never carry over.
  testsupport::TempDir dir;
  const std::string host = PROBE_HOST;
  const std::string plugin = PLUGIN_FILE;
};

// Metric m is aggregated and is expected at both phases; n is not and is expected only at phase 1,
// with SAMPLE_PHASE read as 1.
TEST_F(ShellPluginTest, SamplePhaseIsExportedAtBothPhases) {
  auto out = host_run(R"(set m sample_script echo $SAMPLE_PHASE
set m aggregated true
set n sample_script echo n$SAMPLE_PHASE
sample system 0
sample system 1
)");
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("m", "0", true), text("m", "1", true), text("n", "n1")}));
}

TEST_F(ShellPluginTest, InitScriptsRunOnceInKeyOrderAndTheirVariablesStay) {
  auto out = host_run(R"(set b init_script echo b >> @/order; export OTHER=x
set a init_script echo a >> @/order; GREETING=hello
set a sample_script echo $GREETING-$OTHER
sample system 1
sample system 1
)");
  // b has no sample script: its run is the export line alone.
  EXPECT_EQ(reports(out),
            (std::vector<std::string>{text("a", "hello-x"), text("b", ""), text("a", "hello-x"), text("b", "")}));
  // The order file shows that each init script ran exactly once and that a ran before b, although
  // b was set first.
  EXPECT_EQ(testsupport::ReadFile(dir.file("order")), "a\nb\n");
}

TEST_F(ShellPluginTest, OutputIsTrimmedAndColourCodesStripped) {
  auto out = host_run(R"(set c sample_script printf '\\033[1;31m17\\033[0m  \\r\\n\\n'
set d sample_script printf '  lead'
set e sample_script true
sample system 1
)");
  // Expects the colour codes and the trailing blanks and line ends of c removed, the leading
  // blanks of d kept, and an empty text for a script with no output.
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("c", "17"), text("d", "  lead"), text("e", "")}));
}

TEST_F(ShellPluginTest, ScriptErrorIsWarnedAndTheOutputStillReported) {
  auto out = host_run(R"(set e sample_script echo 5; echo why >&2; false
sample system 1
)");
  int warn = index_of(out, "log warn \"metric e: failed to acquire (phase 1): Script ended with exit code: 1\"");
  int report = index_of(out, text("e", "5"));
  EXPECT_GE(warn, 0);
  // The warning must come before the report: a failing exit status still yields the output the
  // script printed.
  EXPECT_GT(report, warn);
  EXPECT_TRUE(has(out, "log error \"shell: stderr: why\\n\""));
}

TEST_F(ShellPluginTest, NoMetricsAtTheFirstSampleIsAnAssertion) {
  auto out = host_run(R"(sample system 1
set m sample_script echo ok
sample system 1
)");
  // The failed assertion is expected both as an error log line and as a PanicException from the
  // first sample, which finds no metrics.
  EXPECT_TRUE(has(out, "log error \"[shell_metrics:109] assertion failed: shell.plugin: no metrics found\""));
  EXPECT_TRUE(
      has(out, "exception PanicException \"[shell_metrics:109] assertion failed: shell.plugin: no metrics found\""));
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("m", "ok")}));  // the next call tries again
}

TEST_F(ShellPluginTest, ShellThatCouldNotStartIsMadeAgainFromTheMetricsOfThatTime) {
  auto out = host_run(R"(param shell_command @/missing-shell
set a sample_script echo $B
set a timeout 3
sample system 1
param shell_command /bin/sh
set b init_script B=fromb
set b timeout 9
sample system 1
)");
  // The first sample fails to start the missing shell. The second must build the shell from the
  // metrics as they stand then, so b's init script sets B before a's sample script echoes it, and
  // both timeouts are logged.
  EXPECT_TRUE(has(out, "exception ShellException \"Shell process has exited (/empty/)\""));
  EXPECT_TRUE(has(out, "log info \"shell.plugin: setting timeout to 3 sec.\""));
  EXPECT_TRUE(has(out, "log info \"shell.plugin: setting timeout to 9 sec.\""));
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("a", "fromb"), text("b", "")}));
}

TEST_F(ShellPluginTest, ShellTimeOutIsTheLargestOfTheMetrics) {
  // The log line expected when a's timeout cannot be read as a number.
  const std::string invalid = "log error \"metric \\\"shell.a.timeout\\\": invalid value\"";
  struct Case {
    std::string settings;
    int timeout;
    bool invalid_logged;
  } cases[] = {
      {"set a timeout 5\nset b timeout 30\n", 30, false},
      {"set a timeout 12s\n", 12, false},
      {"set a timeout  -3\nset b timeout -9\n", -3, false},
      {"set a timeout abc\n", 7, true},  // the engine's default stays
      {"set a timeout 99999999999999999999\n", 7, true},
  };
  // Each case is a separate host run. The expected values show that shell_timeout 7 stays only
  // when a's value is invalid and is not a floor: 5 and 30 give 30, while -3 and -9 give -3.
  for (const auto& c : cases) {
    auto out =
        host_run("param shell_timeout 7\n" + c.settings + "set a sample_script echo\nestimator off\nsample system 1\n");
    EXPECT_TRUE(has(out, "log info \"shell.plugin: setting timeout to " + std::to_string(c.timeout) + " sec.\""))
        << c.settings;
    EXPECT_EQ(has(out, invalid), c.invalid_logged) << c.settings;
  }
}

// Expects an unknown field to be rejected with the list of valid fields, a kind other than shell
// to raise a PanicException, and list to give metrics in byte order of their keys, so C comes
// before a and b.
TEST_F(ShellPluginTest, ConfigurationAnswers) {
  auto out = host_run(R"(set b bogus 1
set a kind shell
set C kind file
name
list
)");
  EXPECT_TRUE(has(out,
                  "log error \"metric \\\"b.bogus\\\": invalid field. Available fields are: \\\"aggregated\\\", "
                  "\\\"normalize_by\\\", \\\"sample_script\\\", \\\"timeout\\\", \\\"init_script\\\".\""));
  EXPECT_TRUE(has(out,
                  "exception PanicException \"[shell_metrics:73] assertion failed: shell plugin: inconsistent "
                  "plugin name in invocation: file\""));
  EXPECT_TRUE(has(out, "name \"shell\""));
  int c = index_of(out, "metric \"C\""), a = index_of(out, "metric \"a\""), b = index_of(out, "metric \"b\"");
  EXPECT_GE(c, 0);
  EXPECT_GT(a, c);
  EXPECT_GT(b, a);
}

TEST_F(ShellPluginTest, FatalErrorEndsTheCallAndLaterMetricsGetNoSample) {
  auto out = host_run(R"(set a sample_script echo '%FATAL_ERROR%(disk full)%' >&2
set b sample_script echo b
sample system 1
estimator off
sample system 1
)");
  EXPECT_TRUE(has(out, "exception RuntimeException \"disk full\""));
  // Expects the announced message as a RuntimeException and no report at all, not even from b,
  // whose script comes after a's in key order.
  EXPECT_TRUE(reports(out).empty());
}

// The once file makes only the first run sleep 3 seconds against the 1-second timeout. Later
// samples must run in a new shell whose init script ran again, so GREETING is still hi, and the
// late line must appear in no report.
TEST_F(ShellPluginTest, TimedOutShellIsReplacedAndItsLateOutputNeverReported) {
  auto out = host_run(R"(set m timeout 1
set m init_script GREETING=hi
set m sample_script if [ ! -f @/once ]; then touch @/once; sleep 3; echo late; fi; echo $GREETING
sample system 1
sample system 1
sample system 1
)");
  EXPECT_TRUE(has(out, "log info \"shell.plugin: setting timeout to 1 sec.\""));
  bool timed_out = false;
  for (const auto& l : out)
    timed_out = timed_out || l.rfind("exception ShellException \"shell command has timed out (", 0) == 0;
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(has(out, "log warn \"shell.plugin: the shell process has ended; starting a new one\""));
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("m", "hi"), text("m", "hi")}));
}

// The once file makes only the first run exit the shell; the single ok report expected from the
// second sample shows it runs in a new shell.
TEST_F(ShellPluginTest, ExitedShellIsReplacedWithAWarnLine) {
  auto out = host_run(R"(set m sample_script if [ ! -f @/once ]; then touch @/once; exit 3; fi; echo ok
sample system 1
sample system 1
)");
  bool exited = false;
  for (const auto& l : out) exited = exited || l.rfind("exception ShellException \"shell process has exited (", 0) == 0;
  EXPECT_TRUE(exited);
  EXPECT_TRUE(has(out, "log warn \"shell.plugin: the shell process has ended; starting a new one\""));
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("m", "ok")}));
}

// Metric b is set after the first sample: the expected reports show it sampled in the second call,
// and the missing ran file shows its init script never ran.
TEST_F(ShellPluginTest, MetricConfiguredLaterIsSampledButItsInitScriptNeverRuns) {
  auto out = host_run(R"(set a sample_script echo a
sample system 1
set b init_script touch @/ran
set b sample_script echo b
sample system 1
)");
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("a", "a"), text("a", "a"), text("b", "b")}));
  EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0);
}

TEST_F(ShellPluginTest, EstimatorOffStopsTheLoop) {
  auto out = host_run(R"(set a sample_script echo a
set b sample_script echo b
estimator 1
sample system 1
)");
  // Only a's report is expected from this sample; b's is not.
  EXPECT_EQ(reports(out), (std::vector<std::string>{text("a", "a")}));
}

// A host that is killed (SIGKILL) or crashes cannot shut its shell down; the shell and what its
// scripts started must end with it all the same, although they ignore SIGINT and SIGTERM.
TEST_F(ShellPluginTest, NothingOfTheShellOutlivesAKilledHost) {
  // The shell writes its $$, which the cases use as its process group id, then sleeps inside the
  // script; the 100-second timeout keeps that script in progress when the host is signalled.
  constexpr const char* kDuringAScript =
      "set m timeout 100\nset m sample_script echo $$ > @/group; sleep 4320\nsample system 1\n";
  // Here the sleep runs as a background job, so the script ends, and the host script's last line
  // keeps the host busy after the sample.
  constexpr const char* kBetweenSamples =
      "set m sample_script sleep 4320 >/dev/null 2>&1 & echo $$ > @/group\nsample system 1\nsleep 4320\n";
  struct Case {
    const char* name;
    const char* script;  // writes the shell's process group id to @/group
    int signal;          // what ends the host
  } cases[] = {
      {"host killed while a script runs sleep 4320", kDuringAScript, SIGKILL},
      {"host killed between samples while a job of a script runs sleep 4320", kBetweenSamples, SIGKILL},
      {"host crashes (abort) while a script runs sleep 4320", kDuringAScript, SIGABRT},
  };
  // Orphans come to this process instead of init, so that their end is seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The crashing host inherits this: no core file is written for it.
  rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("group").c_str());
    // Started without waiting, unlike host_run, since the test must signal the host while it runs.
    const pid_t host_pid = start_program({host, plugin, write_script(c.script)});
    ASSERT_GT(host_pid, 0);

    int group = 0;
    // Polls for up to 30 seconds until the group file holds a positive id and a sleep of that
    // group runs; atoi gives 0 while the file is missing or empty, so the loop keeps waiting.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      group = std::atoi(testsupport::ReadFile(dir.file("group")).c_str());
      if (group > 0 && runs_sleep(group)) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(group, 0);
    // On failure, the members of the group are listed to show what was found.
    EXPECT_TRUE(runs_sleep(group)) << shelltest::describe(shelltest::processes_in_group(group));

    ::kill(host_pid, c.signal);
    int status = 0;
    // Reaps the host itself, so only the shell and its jobs remain to be watched in the group.
    ASSERT_EQ(::waitpid(host_pid, &status, 0), host_pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // it did not end as it should
    deadline = std::chrono::steady_clock::now() + 10s;
    // Once the host is dead, the shell and its jobs come to this process as orphans; reaping them
    // while waiting keeps them from staying as zombies. Ten seconds bound the wait.
    while (!shelltest::running_in_group(group).empty() && std::chrono::steady_clock::now() < deadline) {
      reap_ended_children();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shelltest::running_in_group(group).empty()) << "left running:\n"
                                                            << shelltest::describe(shelltest::running_in_group(group));

    // Whatever a failure left is ended here; members not yet reaped keep the group id ours.
    if (!shelltest::processes_in_group(group).empty()) ::kill(-group, SIGKILL);
    // Gives the SIGKILL time to take effect before the ended members are reaped, ahead of the next
    // case.
    std::this_thread::sleep_for(50ms);
    reap_ended_children();
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
