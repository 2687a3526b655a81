#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/exceptions.h"
#include "shell/pipe_process.h"

// A failure of the shell runner: time-out, a shell that ended, an over-long output.
class ShellException : public RuntimeException {
 public:
  explicit ShellException(const std::string& text) : RuntimeException(text) {}
  ~ShellException() override;
};

// A script that ended with a non-zero exit status.
class ScriptErrorException : public ShellException {
 public:
  explicit ScriptErrorException(int exit_code);
  ~ScriptErrorException() override;
};

// Copies one output stream of the shell into a text while looking for the end marker.
// Characters that may begin the marker are held back until they prove not to be it.
class MemMover {
 public:
  MemMover(const std::string& marker, uint64_t max_length);

  // Feeds one piece of the stream; true when the marker was completed within this piece.
  // Up to tail_limit characters behind the marker, to tail_end, go to tail.
  bool copy(std::string& out, std::string& tail, const char* piece, uint64_t length);
  bool overflow() const { return overflowed; }
  // The marker and the rest of its line (or tail_limit characters of it) have been read.
  bool finished() const { return state == tail && tail_ended; }
  void clear();

 private:
  enum State : int { copying = 0, matching = 1, tail = 2 };

  void append_limited(std::string& out, const char* text, std::size_t length);

  std::string marker;
  uint64_t max_length;
  uint64_t tail_limit = 10;
  char tail_end = '\n';
  std::string held;
  int state = copying;
  uint64_t index = 0;
  bool overflowed = false;
  bool tail_ended = false;
};

// One long-lived shell child that runs scripts one after another. Each script is followed
// by a line that prints the marker and the exit status on standard output and the marker
// on standard error; the run ends when both markers have been read.
//
// When a run leaves the shell's streams out of step with the runner (a time-out, an
// over-long output, a closed stream, output left over behind the markers), the shell is
// ended at once: every later run then fails with "Shell process has exited (...)", and the
// owner starts a new Shell.
class Shell {
 public:
  // timeout: seconds without output after which a run fails; max_length: the most
  // characters kept of each stream; command: the shell's command line.
  Shell(int64_t timeout, uint64_t max_length, const std::string& command);
  virtual ~Shell();

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs a script; returns normally only when its exit status is 0.
  virtual void exec(const std::string& script, std::string& out);
  virtual void exec(const std::string& script, std::string& out, std::string& err);

  // The distinct words of the script's output, in first-seen order.
  std::vector<std::string> get_vector_from_script(const std::string& script);

  // Whether the shell child still runs.
  bool running();

 private:
  int read2(std::string& out, std::string& err);
  void check_for_error(const std::string& err);
  [[noreturn]] void fail_and_end(const std::string& text);
  bool has_leftover_output();
  bool wait_for_end_after_eof();

  PipeProcess process;
  std::string marker;
  int64_t timeout;
  MemMover out_mover;
  MemMover err_mover;
  std::mutex mutex;
  bool terminating = false;
  std::string last_script;
  std::string pending_input;  // what the shell's input pipe has not taken yet
};
