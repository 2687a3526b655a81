/*
 * Spawns a program with posix_spawnp on three pipes, feeds its standard input and collects its
 * output and error in one poll loop, then reaps it into a ProgramResult. The loop runs until both
 * output pipes reach end of file, or until nothing happens on any pipe for kSilenceLimitMs, when
 * the child is killed.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

constexpr int kSilenceLimitMs = 60000;

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& extra_env) {
  ProgramResult r;
  int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2] = {-1, -1};
  // All pipe ends are close-on-exec; the dup2 actions below give the child its own 0, 1 and 2
  // without that flag, so no other end leaks into it.
  if (argv.empty() || ::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    CloseAll({inp[0], inp[1], outp[0], outp[1], errp[0], errp[1]});
    r.err = "RunProgram: cannot make pipes";
    return r;
  }
  // A program that ends without reading its input must not end the test with SIGPIPE.
  if (!input.empty()) ::signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A SIGPIPE ignored in this process would stay ignored across exec, so the child gets the
  // default back.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends at once; its own copies of the write ends would otherwise
  // keep the output pipes from ever reaching end of file.
  CloseAll({inp[0], outp[1], errp[1]});
  if (rc != 0) {
    CloseAll({inp[1], outp[0], errp[0]});
    r.err = "RunProgram: cannot start " + argv[0] + ": " + std::strerror(rc);
    return r;
  }

  // Input is written while the output is read, so that neither side waits on a full pipe.
  size_t written = 0;
  if (input.empty()) CloseAll({std::exchange(inp[1], -1)});
  // Non-blocking writes let a large input go in pieces as the pipe drains, without stalling the
  // reads.
  if (inp[1] >= 0) ::fcntl(inp[1], F_SETFL, O_NONBLOCK);
  struct pollfd fds[3] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}, {inp[1], POLLOUT, 0}};
  bool killed = false;
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // A writable input pipe counts as activity too, so the 60 s limit strikes only when no pipe is
    // ready.
    const int ready = ::poll(fds, 3, kSilenceLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        CloseAll({std::exchange(fds[i].fd, -1)});
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        CloseAll({std::exchange(fds[2].fd, -1)});
      }
    }
  }
  CloseAll({fds[0].fd, fds[1].fd, fds[2].fd});
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // A killed or signalled child gets status -1; err explains only a kill made here.
  r.status = !killed && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  if (killed) r.err += "\nRunProgram: " + argv[0] + " printed nothing for 60 s and was killed";
  return r;
}

}  // namespace testsupport
