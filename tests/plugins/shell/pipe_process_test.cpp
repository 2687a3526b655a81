#include "shell/pipe_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_group.h"
#include "support/engine_fixture.h"

using testsupport::EngineFixture;

namespace {

using namespace std::chrono_literals;

using PipeProcessTest = EngineFixture;

// Reads a pipe until end of file (bounded by a generous deadline).
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool wait_until_ended(PipeProcess& process) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process.running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::set<int> open_fds_of(int pid) {
  std::set<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
    }
    ::closedir(d);
  }
  return fds;
}

// The value of one "Name:\t..." line of /proc/<pid>/status.
std::string status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "";
}

// A process that has ended and was reaped is gone; one reparented to us and reaped there too.
bool process_gone(int pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  if (::kill(pid, 0) != 0) return true;
  return status_field(pid, "State").rfind("Z", 0) == 0;
}

TEST(PipeProcessSplit, SplitsAtEveryBlankAndTabKeepingEmptyArguments) {
  struct Case {
    std::string line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"/bin/sh", {"/bin/sh"}},
      {"/bin/sh  -s", {"/bin/sh", "", "-s"}},
      {"/bin/sh\t-s x", {"/bin/sh", "-s", "x"}},
      {"", {""}},
      {" a ", {"", "a", ""}},
      {"'a b'", {"'a", "b'"}},  // no quoting
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PipeProcess::split_command_line(c.line), c.arguments) << c.line;
  }
}

TEST_F(PipeProcessTest, PassesArgumentsUnchangedIncludingEmptyOnes) {
  PipeProcess process("/usr/bin/printf <%s>\\n a  b", 0);
  ASSERT_GT(process.pid(), 0);
  EXPECT_EQ(read_all(process.stdout()), "<a>\n<>\n<b>\n");
  EXPECT_TRUE(wait_until_ended(process));
  EXPECT_EQ(process.pid(), -1);
  EXPECT_GE(count_logged(1, "PipeProcess: \"/usr/bin/printf...\""), 1);
}

TEST_F(PipeProcessTest, ThreePipesCarryTheStandardStreams) {
  PipeProcess process(std::vector<std::string>{"/bin/sh"}, 0);
  ASSERT_GE(process.stdin(), 0);
  ASSERT_GE(process.stdout(), 0);
  ASSERT_GE(process.stderr(), 0);
  std::string script = "echo out; echo err >&2; exit 0\n";
  ASSERT_EQ(::write(process.stdin(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
  EXPECT_EQ(read_all(process.stdout()), "out\n");
  EXPECT_EQ(read_all(process.stderr()), "err\n");
  EXPECT_TRUE(wait_until_ended(process));
}

TEST_F(PipeProcessTest, FlagsPutStreamsOnDevNull) {
  PipeProcess process("/bin/true", 7);
  EXPECT_GT(process.pid(), 0);
  EXPECT_EQ(process.stdin(), -1);
  EXPECT_EQ(process.stdout(), -1);
  EXPECT_EQ(process.stderr(), -1);
  EXPECT_TRUE(wait_until_ended(process));

  PipeProcess only_stderr("/bin/cat", PipeProcess::null_stdin | PipeProcess::null_stdout);
  EXPECT_EQ(only_stderr.stdin(), -1);
  EXPECT_EQ(only_stderr.stdout(), -1);
  EXPECT_GE(only_stderr.stderr(), 0);
  EXPECT_TRUE(wait_until_ended(only_stderr));  // cat reads /dev/null and ends
}

TEST_F(PipeProcessTest, EmptyArgumentListStartsNothing) {
  PipeProcess process(std::vector<std::string>{}, 0);
  EXPECT_EQ(process.pid(), -1);
  EXPECT_EQ(process.stdin(), -1);
  EXPECT_FALSE(process.running());
  EXPECT_GE(count_logged(1, "PipeProcess: \"/empty/\""), 1);
}

TEST_F(PipeProcessTest, EndedChildIsReapedByTheFirstRunningTest) {
  PipeProcess process("/bin/true", 7);
  int pid = process.pid();
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(process.running());
  EXPECT_EQ(process.pid(), -1);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PipeProcessTest, FailedExecIsLoggedByTheParentAndTheChildEnds) {
  const auto children_before = shelltest::describe(shelltest::children_of(::getpid()));
  PipeProcess process("/nonexistent/program -x", 0);
  const int group = process.pid();
  EXPECT_GE(count_logged(4, "PipeProcess: could not exec: /nonexistent/program"), 1);
  EXPECT_TRUE(wait_until_ended(process));
  EXPECT_EQ(read_all(process.stdout()), "");  // nothing of ours ran in the child
  // No watcher was started for a child that never ran: nothing of it is left, not even unreaped.
  EXPECT_TRUE(shelltest::processes_in_group(group).empty())
      << shelltest::describe(shelltest::processes_in_group(group));
  EXPECT_EQ(shelltest::describe(shelltest::children_of(::getpid())), children_before);

  PipeProcess empty_path("", 0);  // the empty path
  EXPECT_GE(count_logged(4, "PipeProcess: could not exec: "), 1);
  EXPECT_TRUE(wait_until_ended(empty_path));
}

TEST_F(PipeProcessTest, ChildIgnoresIntAndTermInheritsNoDescriptorAndLeadsItsGroup) {
  // Descriptors of ours without close-on-exec, one of them far up.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  int high = ::fcntl(plain, F_DUPFD, 900);
  ASSERT_GE(high, 900);

  PipeProcess process("/bin/cat", 0);
  const int pid = process.pid();
  ASSERT_GT(pid, 0);
  // Once cat echoes a line it is past its start-up (the loader's own descriptors).
  ASSERT_EQ(::write(process.stdin(), "x\n", 2), 2);
  char echoed[2] = {};
  ASSERT_EQ(::read(process.stdout(), echoed, 2), 2);
  EXPECT_EQ(open_fds_of(pid), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(::getpgid(pid), pid);

  uint64_t ignored = std::stoull(status_field(pid, "SigIgn"), nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (SIGINT - 1)));
  EXPECT_TRUE(ignored & (1ull << (SIGTERM - 1)));
  uint64_t blocked = std::stoull(status_field(pid, "SigBlk"), nullptr, 16);
  EXPECT_EQ(blocked, 0u);

  ::kill(pid, SIGTERM);
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process.running());
  ::close(plain);
  ::close(high);
}

// A host that ignores SIGPIPE and SIGXFSZ for its own writes (the stand-in engine does) must
// not pass that on: a script sees both at their defaults, as under any shell. The script notes
// its own dispositions with shell builtins only.
TEST_F(PipeProcessTest, ScriptsSeeThePipeAndFileSizeSignalsAtDefaultThoughTheHostIgnoresThem) {
  struct sigaction ignore {};
  struct sigaction pipe_before {};
  struct sigaction fsize_before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &fsize_before), 0);
  std::string noted;
  {
    PipeProcess process(std::vector<std::string>{"/bin/sh", "-c",
                                                 "while read -r line; do case $line in SigIgn*) echo \"$line\" ;; "
                                                 "esac; done </proc/$$/status"},
                        1 | 4);
    noted = read_all(process.stdout());
  }
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ::sigaction(SIGXFSZ, &fsize_before, nullptr);
  ASSERT_EQ(noted.rfind("SigIgn:\t", 0), 0u) << noted;
  const uint64_t ignored = std::stoull(noted.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << noted;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << noted;
  EXPECT_NE(ignored & (1ull << (SIGINT - 1)), 0u) << noted;
  EXPECT_NE(ignored & (1ull << (SIGTERM - 1)), 0u) << noted;
}

int g_atfork_pipe[2] = {-1, -1};

TEST_F(PipeProcessTest, NoForkHandlerOfTheHostRunsInTheChild) {
  ASSERT_EQ(::pipe2(g_atfork_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  // A host's handler that would run in a forked child (this one only writes a byte).
  ::pthread_atfork(nullptr, nullptr, [] {
    if (g_atfork_pipe[1] >= 0) {
      ssize_t ignored = ::write(g_atfork_pipe[1], "x", 1);
      (void)ignored;
    }
  });
  {
    PipeProcess process("/bin/true", 7);
    EXPECT_TRUE(wait_until_ended(process));
  }
  char c;
  EXPECT_EQ(::read(g_atfork_pipe[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(g_atfork_pipe[0]);
  ::close(g_atfork_pipe[1]);
  g_atfork_pipe[0] = g_atfork_pipe[1] = -1;
}

TEST_F(PipeProcessTest, ShutdownEndsAChildThatExitsOnEndOfInputAtOnce) {
  auto process = std::make_unique<PipeProcess>("/bin/cat", 0);
  const int pid = process->pid();
  // Only the shutdown is timed: starting the child (and its watcher) forks this large
  // process twice, which a loaded machine makes slow.
  auto start = std::chrono::steady_clock::now();
  process.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(PipeProcessTest, ShutdownKillsAStubbornChildAfterOneSecondWithoutAlarm) {
  struct sigaction previous {};
  ::sigaction(SIGALRM, nullptr, &previous);
  ASSERT_EQ(previous.sa_handler, SIG_DFL);  // a SIGALRM now would end this test program
  ::alarm(0);

  int pid;
  auto start = std::chrono::steady_clock::now();
  {
    PipeProcess process("/bin/sleep 30", 0);
    pid = process.pid();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(::alarm(0), 0u);
}

TEST_F(PipeProcessTest, ShutdownAlsoEndsWhatTheChildLeftInItsGroup) {
  // Orphans come to us instead of init, so that we can see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int grandchild;
  {
    PipeProcess process("/bin/sh", 0);
    std::string script = "sleep 30 >/dev/null 2>&1 & echo $!\n";
    ASSERT_EQ(::write(process.stdin(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::string line;
    char c;
    while (::read(process.stdout(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), process.pid());
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(process_gone(grandchild));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The group holds the child and the watcher that would end the group should we die; however
// the child is shut down here, nothing of the group is left afterwards, not even unreaped.
TEST_F(PipeProcessTest, ShutdownLeavesNothingOfTheGroupNotEvenTheWatcher) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<PipeProcess>&)> end;
  } cases[] = {
      {"destructor", [](auto& process) { process.reset(); }},
      {"terminate", [](auto& process) { process->terminate(); }},
      {"ended child found by running",
       [](auto& process) {
         ASSERT_EQ(::write(process->stdin(), "exit\n", 5), 5);
         EXPECT_TRUE(wait_until_ended(*process));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = std::make_unique<PipeProcess>("/bin/sh", 0);
    const int group = process->pid();
    ASSERT_GT(group, 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shelltest::processes_in_group(group).size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(shelltest::processes_in_group(group).size(), 2u)
        << shelltest::describe(shelltest::processes_in_group(group));
    c.end(process);
    EXPECT_TRUE(shelltest::processes_in_group(group).empty())
        << shelltest::describe(shelltest::processes_in_group(group));
  }
}

TEST_F(PipeProcessTest, TerminateEndsTheChildAndItsGroupAtOnce) {
  PipeProcess process("/bin/sleep 30", 0);
  int pid = process.pid();
  auto start = std::chrono::steady_clock::now();
  process.terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(process.pid(), -1);
  EXPECT_EQ(process.stdin(), -1);
  EXPECT_FALSE(process.running());
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
