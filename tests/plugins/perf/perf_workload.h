#pragma once

// Helpers of the perf tests: known amounts of work, so that real software events have counts
// of a known size; whether the kernel lets this user count; running a piece of a test as a
// user it refuses; the CPUs online; the fixture of the tests that open events.

#include <fcntl.h>
#include <grp.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "perf/perf_metrics.h"
#include "support/engine_fixture.h"

namespace perf_test {

inline constexpr const char* kParanoidPath = "/proc/sys/kernel/perf_event_paranoid";

// Restricts the calling thread to one CPU for as long as the object lives.
class PinnedToCpu {
 public:
  // The first CPU the thread may run on.
  PinnedToCpu() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    for (cpu_ = 0; cpu_ < CPU_SETSIZE && !CPU_ISSET(cpu_, &saved_); ++cpu_) {
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;
  int cpu() const { return cpu_; }

 private:
  cpu_set_t saved_;
  int cpu_ = 0;
};

// Maps pages fresh anonymous pages (no huge pages, so each page faults once) and writes to
// each of them: at least pages page faults of the calling thread.
inline void touch_fresh_pages(size_t pages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  madvise(memory, pages * page, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(memory);
  for (size_t i = 0; i < pages; ++i) bytes[i * page] = 1;
  munmap(memory, pages * page);
}

// rounds round trips of one byte between this thread and a child process over two pipes.
// Called on a thread pinned to one CPU (the child inherits the pin), every trip switches
// context twice on that CPU: the thread blocks for the child's answer, the child for the next
// byte. false when the child could not be started.
inline bool pipe_ping_pong(int rounds) {
  int to_child[2], to_parent[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(to_parent, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Without its own copy of the write end, the child sees the end of input when the
    // parent closes it.
    close(to_child[1]);
    close(to_parent[0]);
    char byte;
    while (read(to_child[0], &byte, 1) == 1 && write(to_parent[1], &byte, 1) == 1) {
    }
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  bool ok = pid > 0;
  char byte = 'x';
  for (int i = 0; ok && i < rounds; ++i) ok = write(to_child[1], &byte, 1) == 1 && read(to_parent[0], &byte, 1) == 1;
  close(to_child[1]);
  close(to_parent[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return ok;
}

// The kernel's perf_event_paranoid setting (read only); 3 when it cannot be read.
inline int paranoid_level() {
  std::ifstream in(kParanoidPath);
  int level = 3;
  in >> level;
  return level;
}

// Why the kernel refuses this user the events probe-perf opens (every process on CPU 0), or
// empty when it allows them.
inline std::string perf_refused() {
  struct perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.disabled = 1;
  long fd = syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return "";
  }
  return std::string("perf events cannot be opened here (a software event on CPU 0: ") + std::strerror(errno) + ")";
}

// Runs body in a child process that has become the user nobody, and gives back the text body
// returned ("child failed" when the child did not get that far). Needs root.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    std::string text = "could not become nobody";
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) text = body();
    ssize_t written = write(result[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(result[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
  return text;
}

// Why no test can run as a user the kernel refuses perf events; empty when one can: root
// becomes nobody (refused unless perf_event_paranoid is below 1), any other user must be
// refused already.
inline std::string unprivileged_skip_reason() {
  if (geteuid() == 0) return paranoid_level() < 1 ? "perf_event_paranoid lets every user count every CPU" : "";
  return perf_refused().empty() ? "this user may count perf events and cannot become another" : "";
}

// Why the plug-in's own refusal to such a user cannot be told exactly; empty when it can. With
// perf_event_paranoid 2 or more the kernel refuses the hardware probe's first candidate
// ("[HW] 1") before it looks for the event; below 2 the probe of the user's own thread may
// pass, and which per-CPU event is refused first depends on the processor.
inline std::string plugin_refusal_skip_reason() {
  if (std::string why = unprivileged_skip_reason(); !why.empty()) return why;
  if (int level = paranoid_level(); level < 2)
    return "perf_event_paranoid is " + std::to_string(level) +
           ": the event refused first depends on this processor's counters";
  return "";
}

// The CPUs the kernel lists as online now, of the configured ones (all of them when the list
// cannot be read); a CPU can be configured (possible) without being online, as on virtual
// machines with room for more.
inline std::vector<bool> real_online_cpus(unsigned cpus) {
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return perf_metrics::parse_cpu_list(text, cpus).value_or(std::vector<bool>(cpus, true));
}

// Runs body as such a user: in a child that became nobody when this is root, else here.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
  return geteuid() == 0 ? run_as_nobody(body) : body();
}

// The same for a program: the prefix of its argument vector.
inline std::vector<std::string> unprivileged_argv() {
  if (geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

// Tests that open events; skipped where the kernel refuses them to this user.
class PerfEventTest : public testsupport::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (std::string why = perf_refused(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace perf_test
