#include "controller/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace proc {

namespace {

// The pieces every spawn shares: streams, descriptors, signals.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_) ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    // A child must not inherit ignored signals or a blocked mask from our threads.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  void NullStream(int fd, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); }
  void Dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  // Everything above the standard streams is closed in the child.
  void CloseRest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

std::vector<char*> Argv(const std::string& argv0, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t WaitFor(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The first ending signal noted while a hold is held (0: none), and whether a hold is held.
std::atomic<int> noted_signal{0};
std::atomic<bool> holding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used from a signal handler");

bool beginHold() {
  noted_signal = 0;
  holding = true;
  return true;
}

extern "C" void noteSignal(int sig) {
  int none = 0;
  noted_signal.compare_exchange_strong(none, sig);
  // Taken on another thread while the hold was being released, after the release had looked
  // for a note: nothing acts on the note, so the signal ends the process itself. Its former
  // (default) action is back by then; the raised signal waits until this handler returns.
  if (!holding.load()) {
    const int saved = errno;
    raise(sig);
    errno = saved;
  }
}

}  // namespace

InterruptHold::InterruptHold() : active_(beginHold()), noting_(noteSignal, SA_RESTART) {}

InterruptHold::~InterruptHold() { Release(); }

bool InterruptHold::Interrupted() const { return noted_signal.load() != 0; }

void InterruptHold::Release() {
  if (!active_) return;
  active_ = false;
  noting_.Restore();
  // Only once the former actions are back: from here a signal ends the process by itself, or
  // its handler, already running, finds the hold over (noteSignal).
  holding = false;
  const int sig = noted_signal.load();
  if (sig == 0) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of each of these signals ends the process
}

SpawnResult SpawnDetached(const std::string& path, const std::vector<std::string>& args, bool search_path) {
  SpawnSetup setup;
  if (!setup.ok()) return {0, utils::Error("cannot prepare the child process")};
  setup.NullStream(0, O_RDONLY);
  setup.NullStream(1, O_WRONLY);
  setup.NullStream(2, O_WRONLY);
  setup.CloseRest();
  std::vector<char*> argv = Argv(path, args);
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
                       : posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return {0, utils::Error(std::strerror(rc))};
  return {pid, {}};
}

void KeepChildStatus() {
  struct sigaction chld {};
  if (sigaction(SIGCHLD, nullptr, &chld) != 0) return;
  if (chld.sa_handler != SIG_IGN && (chld.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

RunResult RunAndWait(const std::string& program, const std::vector<std::string>& args, bool capture,
                     size_t max_output) {
  RunResult result;
  KeepChildStatus();
  SpawnSetup setup;
  if (!setup.ok()) {
    result.err = utils::Error("cannot prepare the child process");
    return result;
  }
  int pipefd[2] = {-1, -1};
  setup.NullStream(0, O_RDONLY);
  if (capture) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      result.err = utils::Error(std::strerror(errno));
      return result;
    }
    setup.Dup(pipefd[1], 1);
    setup.Dup(pipefd[1], 2);
  } else {
    setup.NullStream(1, O_WRONLY);
    setup.NullStream(2, O_WRONLY);
  }
  setup.CloseRest();
  std::vector<char*> argv = Argv(program, args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (capture) close(pipefd[1]);
  if (rc != 0) {
    if (capture) close(pipefd[0]);
    result.err = utils::Error(std::strerror(rc));
    return result;
  }
  if (capture) {
    char buf[4096];
    while (true) {
      ssize_t n = read(pipefd[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
      result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    close(pipefd[0]);
  }
  int status = 0;
  if (WaitFor(pid, &status) < 0) {
    result.err = utils::Error(std::strerror(errno));
    return result;
  }
  result.status = status;
  return result;
}

int ExitCodeOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return utils::Sprintf("exit status %d", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    return utils::Sprintf("killed by signal %d (%s)", sig, strsignal(sig));
  }
  return "stopped";
}

}  // namespace proc
