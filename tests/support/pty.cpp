/*
 * Runs a program under a new pseudo-terminal made by forkpty, answering scripted prompts in order
 * and gathering everything the terminal shows until the program closes it or the time limit
 * passes. The child gets the merged environment and working directory; afterwards the parent reaps
 * it and, if the terminal is still open, reads whether it echoes.
 */
#include "support/pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {

PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<PtyExchange>& exchanges,
                   const std::map<std::string, std::string>& env, const std::string& dir, std::chrono::seconds limit) {
  PtyResult r;
  // Everything the child needs is made before fork: the test process has other threads.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An inherited entry is dropped when env names the same variable, so env {"HOME", "/x"} leaves
    // a single HOME=/x, appended after the rest.
    if (env.count(entry.substr(0, entry.find('='))) == 0) envs.push_back(entry);
  }
  for (const auto& [key, value] : env) envs.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    // Exit code 126 marks a failed chdir and 127 a failed execve, which does not search PATH.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t searchFrom = 0;
  bool closedByProgram = false;
  while (true) {
    if (r.answered < exchanges.size()) {
      const PtyExchange& next = exchanges[r.answered];
      // Searching from just past the last matched prompt means two exchanges with the same prompt
      // need it to appear twice; after an answer the loop checks the next exchange before reading
      // again.
      size_t at = r.output.find(next.prompt, searchFrom);
      if (at != std::string::npos) {
        const std::string line = next.answer + (next.newline ? "\n" : "");
        if (write(master, line.data(), line.size()) < 0) break;
        searchFrom = at + next.prompt.size();
        ++r.answered;
        continue;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    int n = poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll time-out loops back so that the deadline check above kills the program.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // EIO: the program and everything it started closed the terminal
      closedByProgram = true;
      break;
    }
    r.output.append(buf, static_cast<size_t>(got));
  }
  // Otherwise closing our side hangs the terminal up, which ends a program still using it.
  if (!closedByProgram) {
    close(master);
    master = -1;
  }
  int status = 0;
  const bool ended = waitpid(pid, &status, 0) == pid;
  if (ended && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (ended && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // The terminal keeps the settings the program left until its master side closes.
  termios settings;
  // Settings are read only when the program closed the terminal itself; in every other case echoes
  // keeps its default of true.
  if (master >= 0 && tcgetattr(master, &settings) == 0) r.echoes = (settings.c_lflag & ECHO) != 0;
  if (master >= 0) close(master);
  return r;
}

}  // namespace testsupport
