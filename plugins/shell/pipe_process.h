#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A child process with its three standard streams on pipes to us (or on /dev/null).
// The child runs in a process group of its own, inherits none of our descriptors and
// ignores SIGINT and SIGTERM. The owner serialises all use of one object.
//
// Nothing in the child's group outlives this process: a watcher process in the group ends
// the whole group (SIGKILL) as soon as this process has ended without shutting the child
// down (killed, crashed). It is tied to the process, not to the thread that started the
// child, and it ends with the group when the child is shut down here.
class PipeProcess {
 public:
  // Start flags: a set bit puts that stream of the child on /dev/null instead of a pipe.
  static constexpr int null_stdin = 1;
  static constexpr int null_stdout = 2;
  static constexpr int null_stderr = 4;

  // Splits the command line at every blank and every tab (adjacent separators give
  // empty arguments); the first argument is the program's path (no PATH search).
  PipeProcess(const std::string& command_line, int flags);
  PipeProcess(const std::vector<std::string>& arguments, int flags);
  // Closes our ends of the pipes, gives the child one second to end, then kills its group.
  ~PipeProcess();

  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;

  int pid() const { return m_pid; }
  int stdin() const { return stdin_fd; }
  int stdout() const { return stdout_fd; }
  int stderr() const { return stderr_fd; }

  // Whether the child still runs; a child found ended is reaped (with what is left of
  // its process group) and pid() becomes -1.
  bool running();

  // Ends the child at once: closes our ends, kills its process group and reaps it.
  // For a child whose streams can no longer be trusted; the object then holds no child.
  void terminate();

  static std::vector<std::string> split_command_line(const std::string& command_line);

 protected:
  void init(const std::vector<std::string>& arguments, int flags);

 private:
  void close_fds();
  void reap_group();
  void start_watcher(int watch_pipe[2], int max_fd);
  void end_watcher();

  pid_t m_pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  pid_t watcher_pid = -1;  // the watcher, a child of ours in the child's group
  int watch_fd = -1;       // our end of its pipe: the only write end there is
};
