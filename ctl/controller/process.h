#pragma once
// Child processes of the controller. Every child is started from an argument vector (never
// through a shell), with none of our descriptors beyond its standard streams, default signal
// dispositions and an empty signal mask, in the controller's own process group.
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/signals.h"

namespace proc {

struct SpawnResult {
  pid_t pid = 0;  // 0 on failure
  utils::Error err;
};

// Starts `path` with `args` (argv[0] is `path`), its standard input, output and error on
// /dev/null. `path` is looked up in PATH only with `search_path`. Nothing waits for it: it
// runs on after the controller ends.
SpawnResult SpawnDetached(const std::string& path, const std::vector<std::string>& args, bool search_path = false);

struct RunResult {
  int status = -1;     // the wait status (see WIFEXITED); -1 when it could not run
  std::string output;  // standard output and error together (when captured)
  utils::Error err;    // failure to start or to wait
};

// Runs `program` (looked up in PATH) with `args` and waits for it. With `capture`, standard
// output and error are collected together (at most `max_output` bytes are kept); otherwise
// they go to /dev/null. Standard input is /dev/null.
RunResult RunAndWait(const std::string& program, const std::vector<std::string>& args, bool capture,
                     size_t max_output = 1 << 20);

// Makes sure the ends of our children can be waited for: SIGCHLD ignored (handed down by a
// parent; exec keeps it) makes the kernel reap them unseen, so it is set back to its default.
void KeepChildStatus();

// Defers the signals that ask this process to end (SIGHUP, SIGINT, SIGQUIT, SIGTERM) across a
// stretch that an ending would leave in a state nothing else puts right: a child started there
// that only this process knows of yet. While a hold exists, such a signal is only noted;
// Interrupted() tells whether one came. Release() (also the destructor) puts the former
// actions back and, when a signal was noted, ends the process with it, as it would have ended
// without the hold; so does a signal that another thread takes while the hold is being
// released. A signal that is ignored or handled when the hold begins is left as it is. One
// hold at a time; other threads may take the signal, so the owner checks Interrupted() at
// points where it can put its children in order.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  bool Interrupted() const;
  // Does not return when a signal was noted.
  void Release();

 private:
  bool active_;  // before noting_: the hold is set up before its handler is installed
  utils::EndingSignalHandler noting_;
};

// The exit code a wait status stands for: the code of a normal exit, 128 + the signal of a
// killed child.
int ExitCodeOf(int wait_status);

// Text of a wait status: "exit status 3", "killed by signal 9 (Killed)".
std::string DescribeWaitStatus(int wait_status);

}  // namespace proc
