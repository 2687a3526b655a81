// Child processes of the controller: streams, descriptors, argument vectors.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A detached child sees /dev/null on its standard streams and none of our other descriptors,
// whatever their close-on-exec flag.
TEST(Process, DetachedChildGetsNullStreamsAndNoOtherDescriptors) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("marker");
  testsupport::WriteFile(marker, "x");
  int leaked = open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  proc::SpawnResult r = proc::SpawnDetached("/bin/sleep", {"30"});
  close(leaked);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_GT(r.pid, 0);
  const std::string fd_dir = "/proc/" + std::to_string(r.pid) + "/fd";
  // The program opens files of its own while it starts (the loader's libraries, locale data):
  // look until only the inherited set is left. A leaked descriptor would never go away.
  const std::string expected = "0 /dev/null\n1 /dev/null\n2 /dev/null\n";
  std::string fds;
  for (int i = 0; i < 300; ++i) {
    fds.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
      fds += e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    }
    if (fds == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  kill(r.pid, SIGKILL);
  int status = 0;
  waitpid(r.pid, &status, 0);
  EXPECT_EQ(fds, expected);
  EXPECT_THAT(fds, Not(HasSubstr(marker)));
}

// Arguments are passed as they are: no shell sees them.
TEST(Process, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"a b", "$(touch /nonexistent-knarvel)", "'\"", ";", ""};
  proc::RunResult r = proc::RunAndWait(
      "printf",
      [&] {
        std::vector<std::string> v{"[%s]\n"};
        v.insert(v.end(), args.begin(), args.end());
        return v;
      }(),
      /*capture=*/true);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proc::ExitCodeOf(r.status), 0);
  EXPECT_EQ(r.output, "[a b]\n[$(touch /nonexistent-knarvel)]\n['\"]\n[;]\n[]\n");
}

TEST(Process, StartFailuresAndStatuses) {
  proc::SpawnResult missing = proc::SpawnDetached("/nonexistent/knarvel-runtime", {});
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.pid, 0);
  proc::RunResult no_program = proc::RunAndWait("knarvel-no-such-program", {}, false);
  EXPECT_TRUE(no_program.err);

  proc::RunResult three = proc::RunAndWait("sh", {"-c", "exit 3"}, false);
  EXPECT_EQ(proc::ExitCodeOf(three.status), 3);
  EXPECT_EQ(proc::DescribeWaitStatus(three.status), "exit status 3");
  proc::RunResult killed = proc::RunAndWait("sh", {"-c", "kill -9 $$"}, false);
  EXPECT_EQ(proc::ExitCodeOf(killed.status), 137);
  EXPECT_THAT(proc::DescribeWaitStatus(killed.status), HasSubstr("killed by signal 9"));
}

// An ignored SIGCHLD (handed down by a parent) would let the kernel reap the child before
// its status is read: pgrep's PID list and exit status would be lost.
TEST(Process, StatusIsReadAlsoWhenSigchldWasIgnored) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  proc::RunResult r = proc::RunAndWait("sh", {"-c", "echo 42; exit 3"}, /*capture=*/true);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proc::ExitCodeOf(r.status), 3);
  EXPECT_EQ(r.output, "42\n");
}

// A signal that asks the process to end, sent while a hold is held: noted, then the process
// ends with it when the hold is released. One ignored when the hold began stays ignored.
void signalDuringHold(int sig, bool ignored) {
  if (ignored) std::signal(sig, SIG_IGN);
  {
    proc::InterruptHold hold;
    kill(getpid(), sig);  // as from outside: to the process, not to a thread
    std::fprintf(stderr, "held, %s\n", hold.Interrupted() ? "noted" : "not noted");
  }
  std::fprintf(stderr, "released\n");
  std::exit(0);
}

TEST(Process, AnInterruptHoldEndsWithTheSignalWhenReleased) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(signalDuringHold(sig, false), ::testing::KilledBySignal(sig), "^held, noted\n$");
  }
  EXPECT_EXIT(signalDuringHold(SIGINT, true), ::testing::ExitedWithCode(0), "^held, not noted\nreleased\n$");
}

extern "C" void doNothing(int) {}

// A hold released without a signal leaves every action as it found it: a default one with its
// flags, an ignored one, a handled one.
void holdWithoutSignal() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTERM, &dfl, nullptr);
  std::signal(SIGHUP, doNothing);
  std::signal(SIGINT, SIG_IGN);
  struct sigaction before[3], after[3];
  const int sigs[] = {SIGTERM, SIGHUP, SIGINT};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], nullptr, &before[i]);
  { proc::InterruptHold hold; }
  for (int i = 0; i < 3; ++i) {
    sigaction(sigs[i], nullptr, &after[i]);
    if (after[i].sa_handler != before[i].sa_handler || after[i].sa_flags != before[i].sa_flags) {
      std::fprintf(stderr, "%s changed\n", strsignal(sigs[i]));
    }
  }
  std::exit(0);
}

TEST(Process, AnInterruptHoldLeavesTheActionsAsItFoundThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(holdWithoutSignal(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
