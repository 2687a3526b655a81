// probe-msr.so loaded by probe-host, the way a user tries it, in a private mount namespace
// (unshare -rm: a user namespace too, so the real MSR devices stay out of reach): on this
// machine's real devices, and on the fake device tree bound over /dev/cpu,
// /sys/devices/system/cpu, /proc/cpuinfo and /proc/sys/kernel/nmi_watchdog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "support/lines.h"
#include "support/run_program.h"

namespace {

using msrtest::FakeMachine;

// Binds each (source, target) pair in a new mount namespace, then runs the command.
const char* const kBindAndRun =
    "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; shift; exec \"$@\"";

std::vector<std::string> in_namespace(const std::vector<std::pair<std::string, std::string>>& binds,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"unshare", "-rm", "sh", "-c", kBindAndRun, "sh"};
  for (const auto& [source, target] : binds) argv.insert(argv.end(), {source, target});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool namespaces_available() { return testsupport::RunProgram({"unshare", "-rm", "true"}).status == 0; }

// A child whose standard input is written while it runs: the test changes the fake counters
// after the plug-in object exists and before the samples.
class Conversation {
 public:
  explicit Conversation(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Conversation() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until a line equal to `line` (true) or the end of the output or 30 s of silence.
  bool read_until(const std::string& line) {
    for (;;) {
      size_t at = output_.find(line + "\n", checked_);
      if (at != std::string::npos && (at == 0 || output_[at - 1] == '\n')) {
        checked_ = at + line.size() + 1;
        return true;
      }
      if (!read_some()) return false;
    }
  }

  // Writes the rest of the input, reads to the end and gives the exit status.
  int finish(const std::string& input) {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(to_child_, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(to_child_);
    to_child_ = -1;
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  bool read_some() {
    struct pollfd p = {from_child_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string output_;
  size_t checked_ = 0;
};

class MsrHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "no private mount namespace here (unshare -rm)";
  }
};

// The real devices: this machine has none, and a user namespace may not open one on any
// machine. The plug-in refuses clearly, with the watchdog given back.
TEST_F(MsrHost, RefusesWhereNoMsrDeviceCanBeOpened) {
  testsupport::TempDir dir;
  const std::string watchdog = dir.write("nmi_watchdog", "1\n");
  auto result = testsupport::RunProgram(
      in_namespace({{watchdog, "/proc/sys/kernel/nmi_watchdog"}}, {PROBE_HOST, PLUGIN_FILE, "-e", "list"}));
  EXPECT_EQ(result.out,
            "log info \"NMI Watchdog: disable [success]\"\n"
            "log info \"NMI Watchdog: enable\"\n"
            "log error \"Performance Counter Monitor: access denied: Could not instantiate PCM. Check MSR driver is "
            "loaded.\"\n"
            "created null\n"
            "command \"list\"\n"
            "error \"no plug-in object\"\n");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(testsupport::ReadFile(watchdog), "1");
}

// The fake tree in place of the real files: per-CPU and per-socket values as probe-host prints them.
TEST_F(MsrHost, SamplesTheFakeDeviceTreeThroughTheRealPaths) {
  FakeMachine machine(4, 2);
  machine.set_watchdog("1\n");
  const std::string& root = machine.root();
  Conversation host(in_namespace({{root + "/dev/cpu", "/dev/cpu"},
                                  {root + "/sys/devices/system/cpu", "/sys/devices/system/cpu"},
                                  {root + "/proc/cpuinfo", "/proc/cpuinfo"},
                                  {root + "/proc/sys/kernel/nmi_watchdog", "/proc/sys/kernel/nmi_watchdog"}},
                                 {PROBE_HOST, PLUGIN_FILE, "-"}));
  ASSERT_TRUE(host.read_until("created")) << host.output();
  EXPECT_EQ(machine.watchdog(), "0");
  for (uint32_t cpu = 0; cpu < 4; ++cpu) machine.set_msr(cpu, msrtest::kFixedCtr0, 1000 * (cpu + 1));
  for (uint32_t socket = 0; socket < 2; ++socket) machine.set_energy(socket, 65536 * (socket + 1));
  EXPECT_EQ(host.finish("sample cpu 0 0\nsample cpu 3 1\nsample cpu 4 1\nsample socket 0 0\nsample socket 1 1\n"
                        "sample socket 2 1\ndestroy\n"),
            0)
      << host.output();

  std::vector<std::string> reports;
  for (const auto& line : testsupport::SplitLines(host.output()))
    if (line.find("metric=\"msr.inst_retired_all\"") != std::string::npos ||
        line.find("metric=\"msr.energy\"") != std::string::npos || line.rfind("exception", 0) == 0)
      reports.push_back(line);
  EXPECT_EQ(
      reports,
      (std::vector<std::string>{
          R"x(report_value metric="msr.inst_retired_all" aggregated=false normalize_by="duration" value=1000)x",
          R"x(report_value metric="msr.inst_retired_all" aggregated=false normalize_by="duration" value=4000)x",
          R"x(exception PanicException "[msr_metrics:208] assertion failed: MSR: attempt to sample unallocated CPU slot: 4 (available: 4)")x",
          R"x(report_value metric="msr.energy" aggregated=false normalize_by="msr.inst_retired_all" value=1)x",
          R"x(report_value metric="msr.energy" aggregated=false normalize_by="msr.inst_retired_all" value=2)x",
          R"x(exception PanicException "[msr_metrics:236] assertion failed: MSR: attempt to sample unallocated socket slot: 2 (available: 2)")x",
      }))
      << host.output();
  EXPECT_EQ(machine.watchdog(), "1");
  EXPECT_EQ(machine.msr(0, msrtest::kGlobalCtrl), 0u) << "the counters are switched off at destroy";
}

}  // namespace
