#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/engine_fixture.h"
#include "support/temp_dir.h"

using testsupport::EngineFixture;
using testsupport::TempDir;

namespace {

using namespace std::chrono_literals;

const std::string kMarker = "MaGiC StRiNg";

// ---------------------------------------------------------------------------------------
// MemMover

struct Fed {
  std::string out, tail;
  bool completed = false;
  bool overflow = false;
};

Fed feed(const std::vector<std::string>& pieces, uint64_t max_length = 4096) {
  MemMover mover(kMarker, max_length);
  Fed fed;
  for (const auto& piece : pieces) {
    fed.completed = mover.copy(fed.out, fed.tail, piece.data(), piece.size()) || fed.completed;
  }
  fed.overflow = mover.overflow();
  return fed;
}

TEST(MemMover, FindsTheMarkerWhereverTheStreamIsCut) {
  const std::string stream = "abc\nMaGiC StRiNg42\n";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Fed fed = feed({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_TRUE(fed.completed) << cut;
    EXPECT_EQ(fed.out, "abc\n") << cut;
    EXPECT_EQ(fed.tail, "42") << cut;
  }
}

TEST(MemMover, PartialMatchesGoToTheOutputAndDoNotHideTheMarker) {
  struct Case {
    std::string stream, out, tail;
  } cases[] = {
      {"MMaGiC StRiNg5\n", "M", "5"},
      {"xMaGiC MaGiC StRiNg1\n", "xMaGiC ", "1"},
      {"MaGiC StRiNMaGiC StRiNg0\n", "MaGiC StRiN", "0"},
      {"MaGi", "", ""},  // still held: could be the marker
  };
  for (const auto& c : cases) {
    Fed fed = feed({c.stream});
    EXPECT_EQ(fed.out, c.out) << c.stream;
    EXPECT_EQ(fed.tail, c.tail) << c.stream;
    EXPECT_EQ(fed.completed, !c.tail.empty()) << c.stream;
  }
  // One character per piece.
  std::vector<std::string> pieces;
  for (char c : std::string("aMMaGiC StRiNg7\n")) pieces.emplace_back(1, c);
  Fed fed = feed(pieces);
  EXPECT_EQ(fed.out, "aM");
  EXPECT_EQ(fed.tail, "7");
}

TEST(MemMover, TailStopsAtNewlineOrTenCharacters) {
  EXPECT_EQ(feed({"MaGiC StRiNg12345678901234\n"}).tail, "1234567890");
  EXPECT_EQ(feed({"MaGiC StRiNg1\nmore"}).tail, "1");
  EXPECT_EQ(feed({"MaGiC StRiNg1", "2\n3"}).tail, "12");
}

TEST(MemMover, OutputIsCappedAndOverflowReported) {
  Fed fits = feed({std::string(8, 'a') + "MaGiC StRiNg\n"}, 8);
  EXPECT_EQ(fits.out, "aaaaaaaa");
  EXPECT_FALSE(fits.overflow);
  Fed over = feed({std::string(9, 'a') + "MaGiC StRiNg\n"}, 8);
  EXPECT_EQ(over.out, "aaaaaaaa");
  EXPECT_TRUE(over.overflow);
  Fed held_over = feed({std::string(7, 'a') + "MaGx" + "MaGiC StRiNg\n"}, 8);
  EXPECT_EQ(held_over.out, "aaaaaaaM");
  EXPECT_TRUE(held_over.overflow);
}

// ---------------------------------------------------------------------------------------
// Shell with a real /bin/sh

class ShellTest : public EngineFixture {
 protected:
  static std::unique_ptr<Shell> make(int64_t timeout = 1, uint64_t max_length = 4096) {
    return std::make_unique<Shell>(timeout, max_length, "/bin/sh");
  }

  // Runs a script; the text of the exception it raised, or "" when none.
  static std::string run(Shell& shell, const std::string& script, std::string& out, std::string& err) {
    try {
      shell.exec(script, out, err);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(ShellTest, RunsScriptsAndKeepsTheirState) {
  auto shell = make();
  struct Case {
    std::string script, out, err;
  } cases[] = {
      {"echo 42", "42\n", ""},  {"printf abc", "abc", ""},         {"echo e >&2; echo o", "o\n", "e\n"},
      {"X=5; cd /tmp", "", ""}, {"echo $X; pwd", "5\n/tmp\n", ""}, {"echo 'multi\nline' \n\n  \t", "multi\nline\n", ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale", err = "stale";
    EXPECT_EQ(run(*shell, c.script, out, err), "") << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(err, c.err) << c.script;
  }
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, BlankScriptIsNotRun) {
  auto shell = make();
  std::string out = "kept", err = "kept too";
  EXPECT_EQ(run(*shell, " \n\t\r\f\v\n", out, err), "");
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(err, "kept too");
}

TEST_F(ShellTest, NonZeroExitStatusRaisesScriptErrorWithTheOutputs) {
  auto shell = make();
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"false", 1}, {"echo partial; (exit 7)", 7}, {"sh -c 'exit 255'", 255}, {"true", 0}};
  for (const auto& c : cases) {
    std::string out, err;
    try {
      shell->exec(c.script, out, err);
      EXPECT_EQ(c.status, 0) << c.script;
    } catch (const ScriptErrorException& e) {
      EXPECT_EQ(std::string(e.what()), "Script ended with exit code: " + std::to_string(c.status));
    }
  }
  std::string out, err;
  EXPECT_EQ(run(*shell, "echo partial; (exit 7)", out, err), "Script ended with exit code: 7");
  EXPECT_EQ(out, "partial\n");
  EXPECT_TRUE(shell->running());  // the shell stays usable
}

TEST_F(ShellTest, TwoTextExecLogsTheErrorOutput) {
  auto shell = make();
  std::string out;
  shell->exec("echo oops >&2; echo fine", out);
  EXPECT_EQ(out, "fine\n");
  EXPECT_EQ(count_logged(4, "shell: stderr: oops\n"), 1);
  EXPECT_THROW(shell->exec("echo bad >&2; false", out), ScriptErrorException);
  EXPECT_EQ(count_logged(4, "shell: stderr: bad\n"), 1);
}

TEST_F(ShellTest, FatalErrorAnnouncements) {
  struct Case {
    std::string script, raised;
  } cases[] = {
      {"echo 'x %FATAL_ERROR%(disk full)% y' >&2", "disk full"},
      {"echo '%FATAL_ERROR%(disk full)%' >&2; false", "disk full"},  // before the exit status
      {"echo '%FATAL_ERROR%()%' >&2", ""},
      {"echo ')% then %FATAL_ERROR%(abc' >&2", "abc\n"},
      {"echo '%FATAL_ERROR%(a)%b)%' >&2", "a"},
  };
  auto shell = make();
  for (const auto& c : cases) {
    std::string out, err;
    try {
      shell->exec(c.script, out, err);
      EXPECT_EQ(c.raised, "") << c.script;
    } catch (const ShellException& e) {
      ADD_FAILURE() << c.script << ": " << e.what();
    } catch (const RuntimeException& e) {
      EXPECT_EQ(std::string(e.what()), c.raised) << c.script;
    }
  }
}

TEST_F(ShellTest, InactivityTimeOutEndsTheShellAndItsJobs) {
  auto shell = make(1);
  std::string out, err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(*shell, "echo early; sleep 5", out, err), "shell command has timed out (echo early; sleep 5)");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);
  // Its late output must never be taken for a later script's.
  EXPECT_FALSE(shell->running());
  EXPECT_EQ(run(*shell, "echo 1", out, err), "Shell process has exited (echo early; sleep 5)");
}

TEST_F(ShellTest, TimeOutBoundsSilenceNotTheWholeRun) {
  auto shell = make(1);
  std::string out, err;
  EXPECT_EQ(run(*shell, "for i in 1 2 3; do echo $i; sleep 0.5; done", out, err), "");
  EXPECT_EQ(out, "1\n2\n3\n");
}

TEST_F(ShellTest, OutputOfExactlyTheLimitFitsOneMoreIsRefused) {
  auto shell = make(1, 4096);
  std::string out, err;
  EXPECT_EQ(run(*shell, "head -c 4096 /dev/zero | tr '\\0' a", out, err), "");
  EXPECT_EQ(out, std::string(4096, 'a'));
  EXPECT_EQ(run(*shell, "head -c 4096 /dev/zero | tr '\\0' e >&2", out, err), "");
  EXPECT_EQ(err.size(), 4096u);

  EXPECT_EQ(run(*shell, "head -c 4097 /dev/zero | tr '\\0' a", out, err), "script output exceeds maximum length");
  EXPECT_FALSE(shell->running());

  auto other = make(1, 4096);
  EXPECT_EQ(run(*other, "head -c 100000 /dev/zero | tr '\\0' e >&2", out, err), "script output exceeds maximum length");
}

TEST_F(ShellTest, EndlessOutputFailsOnceItHasOverflowedForTheTimeOut) {
  // Output that never stops is never silent: without a bound the run would read and drop
  // it for ever.
  for (const std::string script :
       {"yes", "s=$(head -c 1000 /dev/zero | tr '\\0' x); while :; do echo $s >&2; sleep 0.05; done"}) {
    auto shell = make(1, 4096);
    std::string out, err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(*shell, script, out, err), "script output exceeds maximum length") << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << script;
    EXPECT_FALSE(shell->running());
  }
  // Output that overflows and ends within the time-out fails at its marker as before.
  auto shell = make(1, 4096);
  std::string out, err;
  EXPECT_EQ(run(*shell, "head -c 5000 /dev/zero; sleep 0.5; echo done > /dev/null", out, err),
            "script output exceeds maximum length");
  EXPECT_EQ(out.size(), 4096u);
}

TEST_F(ShellTest, MarkerAcrossReadBoundariesAndAfterAPartialMatch) {
  auto shell = make(1, 100000);
  std::string out, err;
  for (int length : {4090, 4095, 4096, 8190}) {
    EXPECT_EQ(run(*shell, "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' x", out, err), "");
    EXPECT_EQ(out, std::string(length, 'x'));
  }
  EXPECT_EQ(run(*shell, "printf M", out, err), "");
  EXPECT_EQ(out, "M");
  EXPECT_EQ(run(*shell, "printf 'MaGiC St' >&2; printf MaGiC", out, err), "");
  EXPECT_EQ(out, "MaGiC");
  EXPECT_EQ(err, "MaGiC St");
}

TEST_F(ShellTest, ScriptLongerThanThePipeWhileItsOutputFillsTheOtherPipe) {
  // The shell blocks on its full output pipe before it has read all of the script: the
  // rest of the script must be written while the output is being read.
  auto shell = make(5, 1 << 20);
  std::string script = "head -c 300000 /dev/zero | tr '\\0' a\n";
  for (int i = 0; i < 20000; ++i) script += "X=" + std::to_string(i) + "\n";
  script += "echo $X >&2";
  std::string out, err;
  EXPECT_EQ(run(*shell, script, out, err), "");
  EXPECT_EQ(out, std::string(300000, 'a'));
  EXPECT_EQ(err, "19999\n");
}

TEST_F(ShellTest, ExitStatusSplitFromItsMarkerByARead) {
  // The status line is one write of the shell, but a read can end right behind the marker
  // (4096-byte reads of a full pipe). This stand-in shell makes that cut every time.
  TempDir dir;
  const std::string stand_in = dir.write("split.sh", R"(n=0
while IFS= read -r line; do
  case "$line" in
    'echo "MaGiC StRiNg$?"'*)
      n=$((n+1))
      if [ $n -eq 1 ]; then printf 'MaGiC StRiNg0\n'; else printf 'outMaGiC StRiNg'; sleep 0.2; printf '3\n'; fi
      printf 'MaGiC StRiNg\n' >&2 ;;
  esac
done
)");
  Shell shell(5, 4096, "/bin/sh " + stand_in);
  std::string out, err;
  EXPECT_EQ(run(shell, "anything", out, err), "Script ended with exit code: 3");
  EXPECT_EQ(out, "out");
}

TEST_F(ShellTest, RunEndedByPrintedMarkersBeforeAllOfTheScriptWasWritten) {
  // The markers printed by the script end the run while the rest of the long script has
  // not been written yet: the next script must not be appended to a cut-off line of it.
  std::string script = "echo MaGiC StRiNg0; echo MaGiC StRiNg >&2\n";
  for (int i = 0; i < 20000; ++i) script += "echo junk >/dev/null\n";
  for (int i = 0; i < 5; ++i) {
    auto shell = make(2);
    std::string out, err;
    EXPECT_EQ(run(*shell, script, out, err), "");
    std::string next = run(*shell, "echo 1", out, err);
    if (next.empty()) {
      EXPECT_EQ(out, "1\n");
    } else {
      EXPECT_EQ(next.rfind("Shell process has exited (", 0), 0u) << next;
    }
  }
}

TEST_F(ShellTest, ShellThatExits) {
  auto shell = make();
  std::string out, err;
  EXPECT_EQ(run(*shell, "exit 3", out, err),
            "shell process has exited (exit 3)\nStdout: /empty/\nError message: /empty/");
  EXPECT_FALSE(shell->running());
  EXPECT_EQ(run(*shell, "echo 1", out, err), "Shell process has exited (exit 3)");
  EXPECT_EQ(run(*shell, "echo 2", out, err), "Shell process has exited (exit 3)");
}

TEST_F(ShellTest, ShellThatClosesItsStreams) {
  // Closing standard input: the shell ends; a later write must not raise SIGPIPE here.
  for (int i = 0; i < 5; ++i) {
    auto shell = make();
    std::string out, err;
    std::string first = run(*shell, "exec 0<&-", out, err);
    EXPECT_TRUE(first.empty() || first.rfind("shell process has exited (exec 0<&-)", 0) == 0) << first;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(run(*shell, "echo 1", out, err), "Shell process has exited (exec 0<&-)");
  }
  // A program that never reads its input and ends at once.
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(Shell(1, 4096, "/bin/true"), ShellException);
  }
  // Closing standard output while the shell goes on: fails at once, not at the time-out.
  auto shell = make(30);
  std::string out, err;
  auto start = std::chrono::steady_clock::now();
  std::string text = run(*shell, "exec 1>&-", out, err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(text.rfind("shell process has closed its output (exec 1>&-)", 0), 0u) << text;
  EXPECT_FALSE(shell->running());
}

TEST_F(ShellTest, ScriptThatPrintsTheMarkerItself) {
  // Standard output counts as done at the printed marker. The rest of that output, with
  // the real marker, is either dropped with the read that held the printed one, or still
  // waiting in the pipe, where the next run would take it for its own: then the shell is
  // ended instead. Either way no later run reports it.
  struct Case {
    std::string script, raised, out;
  } cases[] = {
      {"echo before MaGiC StRiNg; echo after", "", "before "},
      {"echo MaGiC StRiNg9; sleep 0.1; echo after", "Script ended with exit code: 9", ""},
      {"echo MaGiC StRiNg; sleep 0.1; echo after", "", ""},
  };
  for (const auto& c : cases) {
    auto shell = make();
    std::string out, err;
    EXPECT_EQ(run(*shell, c.script, out, err), c.raised) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    std::string next = run(*shell, "echo 1", out, err);
    if (next.empty()) {
      EXPECT_EQ(out, "1\n") << c.script;
    } else {
      EXPECT_EQ(next, "Shell process has exited (" + c.script + ")");
    }
  }
  // With the rest of the output arriving late it is always left over.
  auto shell = make();
  std::string out, err;
  EXPECT_EQ(run(*shell, "echo MaGiC StRiNg; sleep 0.1; echo after", out, err), "");
  EXPECT_FALSE(shell->running());
}

TEST_F(ShellTest, ManyOpenDescriptorsInTheHost) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (fds.size() < 1100) {
    for (int fd : fds) ::close(fd);
    GTEST_SKIP() << "cannot open 1100 descriptors";
  }
  {
    auto shell = make();
    std::string out, err;
    EXPECT_EQ(run(*shell, "echo 42", out, err), "");
    EXPECT_EQ(out, "42\n");
    // The shell holds its three streams and nothing of ours.
    EXPECT_EQ(run(*shell, "ls /proc/$$/fd | wc -l", out, err), "");
    EXPECT_LE(std::stoi(out), 4);
  }
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(ShellTest, EmptyCommandLine) {
  Shell shell(1, 4096, "");
  std::string out, err;
  EXPECT_EQ(run(shell, "echo 1", out, err), "Shell process has exited (/empty/)");
}

TEST_F(ShellTest, NegativeTimeOutIsAnError) {
  try {
    Shell shell(-1, 4096, "/bin/sh");
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeErrorException& e) {
    EXPECT_EQ(std::string(e.what()), "shell: error while waiting for output: 22");
  }
}

TEST_F(ShellTest, WordListOfAScript) {
  auto shell = make();
  EXPECT_EQ(shell->get_vector_from_script("echo a b a; echo c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(
      count_logged(3, "shell: get_vector: trying to push the same option value twice: script=\"echo a b a; echo c\""),
      1);
  EXPECT_EQ(shell->get_vector_from_script("echo x; echo note >&2"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(count_logged(4, "shell: get_vector: note\n"), 1);
}

TEST_F(ShellTest, RunsFromSeveralThreadsFollowOneAnother) {
  auto shell = make(5);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string out, err;
        std::string expected = std::to_string(t) + "-" + std::to_string(i);
        std::string raised = run(*shell, "echo " + expected, out, err);
        if (!raised.empty() || out != expected + "\n") failures[t] = raised + out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// The engine may make the shell on a sampling thread that ends before the shell is used.
TEST_F(ShellTest, ShellMadeOnAThreadThatHasEndedServesLaterRuns) {
  std::unique_ptr<Shell> shell;
  std::thread([&] { shell = make(5); }).join();
  std::string out, err;
  EXPECT_EQ(run(*shell, "sleep 0.3; echo alive", out, err), "");
  EXPECT_EQ(out, "alive\n");
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, StartAndEndAreLogged) {
  { auto shell = make(); }
  EXPECT_EQ(count_logged(1, "shell: \"/bin/sh\""), 1);
  EXPECT_EQ(count_logged(1, "shell: destructor"), 1);
}

}  // namespace
