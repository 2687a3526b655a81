#include "shell/pipe_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "sdk/metrics_plugin.h"

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Our descriptors 0 to 2 may be closed, so a new pipe can land there; the child's ends
// are moved above 2 so that the dup2 calls in the child cannot overwrite one another.
int lift_above_stdio(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

// pipe2 with close-on-exec on both ends, both ends above 2. Returns false with errno set.
bool make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  ends[0] = lift_above_stdio(ends[0]);
  ends[1] = lift_above_stdio(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    int saved = errno;
    close_fd(ends[0]);
    close_fd(ends[1]);
    errno = saved;
    return false;
  }
  return true;
}

int open_null(int mode) {
  int fd = ::open("/dev/null", mode | O_CLOEXEC);
  return lift_above_stdio(fd);
}

// Child side, between fork and exec: async-signal-safe calls only.

// Closes the descriptors first to last (~0u: all from first on), one by one below max_fd
// where the kernel has no close_range.
void close_fd_range(unsigned first, unsigned last, int max_fd) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0u) == 0) {
    return;
  }
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) {
    ::close(static_cast<int>(fd));
  }
}

void close_other_fds(int keep, int max_fd) {
  // keep is above 2; the range below it is empty when keep is 3.
  close_fd_range(3u, static_cast<unsigned>(keep) - 1u, max_fd);
  close_fd_range(static_cast<unsigned>(keep) + 1u, ~0u, max_fd);
}

void ignore_int_and_term_with_no_signal_blocked() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The host may ignore SIGPIPE and SIGXFSZ for its own writes (the stand-in engine does both);
  // a script needs the defaults a shell gives, for its pipelines and at a file size limit.
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGXFSZ, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void put_on(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

[[noreturn]] void run_child(const char* path, char* const* argv, const int child_end[3], int status_fd, int max_fd) {
  ::setpgid(0, 0);
  for (int i = 0; i < 3; ++i) {
    put_on(child_end[i], i);
  }
  close_other_fds(status_fd, max_fd);
  ignore_int_and_term_with_no_signal_blocked();

  ::execv(path, argv);
  int error = errno;
  ssize_t ignored = ::write(status_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The watcher reads a pipe whose only write end is the host's (close-on-exec, so no program
// the host starts holds it). The host's end closes when the host ends, however it ends; the
// watcher then kills its own process group, the child's. Being a member, it keeps the group
// id from passing to other processes, so the kill cannot reach anyone else. A small shell
// with an empty environment waits, so that no copy of the host's memory stays behind; where
// it cannot start, the forked child waits itself.
constexpr const char* kWatcherShell = "/bin/sh";
constexpr const char* kWatcherScript = "while read -r line; do :; done; kill -KILL 0";

[[noreturn]] void run_watcher(pid_t group, int read_end, int null_fd, char* const* argv, int max_fd) {
  if (::setpgid(0, group) != 0) {
    ::_exit(0);  // the group is gone: nothing to watch
  }
  ::dup2(read_end, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  close_fd_range(3u, ~0u, max_fd);
  ignore_int_and_term_with_no_signal_blocked();

  char* const no_environment[] = {nullptr};
  ::execve(kWatcherShell, argv, no_environment);
  char c;
  for (;;) {
    ssize_t got = ::read(0, &c, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      break;
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

std::vector<std::string> PipeProcess::split_command_line(const std::string& command_line) {
  std::vector<std::string> arguments;
  boost::split(arguments, command_line, boost::is_any_of(" \t"), boost::token_compress_off);
  return arguments;
}

PipeProcess::PipeProcess(const std::string& command_line, int flags) { init(split_command_line(command_line), flags); }

PipeProcess::PipeProcess(const std::vector<std::string>& arguments, int flags) { init(arguments, flags); }

void PipeProcess::init(const std::vector<std::string>& arguments, int flags) {
  logger->debug("PipeProcess: \"{}\"", arguments.empty() ? std::string("/empty/") : arguments.front() + "...");
  if (arguments.empty()) {
    return;
  }

  // Index 0 is the child's end, 1 ours; -1 where absent.
  int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int status_pipe[2] = {-1, -1};
  int watch_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (auto& pair : ends) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
    close_fd(status_pipe[0]);
    close_fd(status_pipe[1]);
    close_fd(watch_pipe[0]);
    close_fd(watch_pipe[1]);
  };
  static const char* const names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    bool ok;
    if (flags & (1 << i)) {
      ends[i][0] = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      ok = ends[i][0] >= 0;
    } else {
      int p[2];
      ok = make_pipe(p);
      if (ok) {
        // stdin: the child reads; stdout and stderr: the child writes.
        ends[i][0] = i == 0 ? p[0] : p[1];
        ends[i][1] = i == 0 ? p[1] : p[0];
      }
    }
    if (!ok) {
      close_all();
      plugin_error(fmt::format("PipeProcess: {}: pipe creation failed", names[i]));
    }
  }
  // Tells the parent whether execv failed, and why: end of file means it succeeded. The
  // watcher's pipe is made here too, so that failing to make it starts no child.
  if (!make_pipe(status_pipe) || !make_pipe(watch_pipe)) {
    close_all();
    plugin_error("PipeProcess: fork failed");
  }

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int max_fd = 1 << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
    max_fd = static_cast<int>(limit.rlim_cur);
  }
  const int child_end[3] = {ends[0][0], ends[1][0], ends[2][0]};

  // _Fork runs no fork handlers of the host in the child: between here and execv the
  // child makes async-signal-safe calls only.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    run_child(argv[0], argv.data(), child_end, status_pipe[1], max_fd);
  }
  if (pid < 0) {
    close_all();
    plugin_error("PipeProcess: fork failed");
  }
  m_pid = pid;
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race

  stdin_fd = ends[0][1];
  stdout_fd = ends[1][1];
  stderr_fd = ends[2][1];
  for (auto& pair : ends) {
    close_fd(pair[0]);
  }
  close_fd(status_pipe[1]);

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    close_fd(watch_pipe[0]);
    close_fd(watch_pipe[1]);
    logger->error("PipeProcess: could not exec: {}", arguments.front());
    // The child is ending right now: wait for that, so that the next running() test
    // sees it ended (it reaps it there).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return;
  }
  // Until the watcher runs, the child has been given nothing to do: should we die now, a
  // shell meets the end of its input and exits by itself.
  start_watcher(watch_pipe, max_fd);
}

void PipeProcess::start_watcher(int watch_pipe[2], int max_fd) {
  int null_fd = open_null(O_WRONLY);
  if (null_fd < 0) {
    close_fd(watch_pipe[0]);
    close_fd(watch_pipe[1]);
    terminate();
    plugin_error("PipeProcess: fork failed");
  }
  char* argv[] = {const_cast<char*>(kWatcherShell), const_cast<char*>("-c"), const_cast<char*>(kWatcherScript),
                  nullptr};
  pid_t pid = ::_Fork();
  if (pid == 0) {
    run_watcher(m_pid, watch_pipe[0], null_fd, argv, max_fd);
  }
  close_fd(null_fd);
  close_fd(watch_pipe[0]);
  if (pid < 0) {
    // A child that could outlive us is not left running.
    close_fd(watch_pipe[1]);
    terminate();
    plugin_error("PipeProcess: fork failed");
  }
  watcher_pid = pid;
  watch_fd = watch_pipe[1];
}

void PipeProcess::end_watcher() {
  if (watcher_pid > 0) {
    // Not reaped yet, so the pid is still the watcher's.
    ::kill(watcher_pid, SIGKILL);
    while (::waitpid(watcher_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_pid = -1;
  }
  close_fd(watch_fd);
}

bool PipeProcess::running() {
  if (m_pid < 0) {
    return false;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) {
    return true;
  }
  if (rc == 0) {
    reap_group();
  }
  end_watcher();
  m_pid = -1;
  return false;
}

// The child has ended but is not reaped yet, so its pid still names its process group:
// end whatever the shell left behind in the group, then reap the child.
void PipeProcess::reap_group() {
  ::kill(-m_pid, SIGKILL);
  end_watcher();
  int rc;
  do {
    rc = ::waitpid(m_pid, nullptr, 0);
  } while (rc < 0 && errno == EINTR);
  m_pid = -1;
}

void PipeProcess::close_fds() {
  close_fd(stdin_fd);
  close_fd(stdout_fd);
  close_fd(stderr_fd);
}

void PipeProcess::terminate() {
  close_fds();
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    reap_group();  // ends the rest of the group as well
  }
  end_watcher();
  m_pid = -1;
}

PipeProcess::~PipeProcess() {
  // End of input makes a shell exit by itself; give it one second to do so.
  close_fds();
  if (m_pid <= 0) {
    end_watcher();
    return;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 1000000;  // 1 ms, doubling up to 32 ms
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {  // not our child any more (reaped elsewhere): only the watcher is left
      end_watcher();
      m_pid = -1;
      return;
    }
    if (info.si_pid != 0) {
      break;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ns = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
    if (elapsed_ns >= 1000000000L) {
      ::kill(m_pid, SIGKILL);
      break;
    }
    timespec pause{0, std::min(pause_ns, 1000000000L - elapsed_ns)};
    ::nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 32000000L);
  }
  reap_group();
}
