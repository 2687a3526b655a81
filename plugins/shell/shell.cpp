#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "sdk/metrics_plugin.h"

ShellException::~ShellException() = default;

ScriptErrorException::ScriptErrorException(int exit_code)
    : ShellException(concat_text("Script ended with exit code: ", exit_code)) {}

ScriptErrorException::~ScriptErrorException() = default;

// ---------------------------------------------------------------------------------------
// MemMover

MemMover::MemMover(const std::string& marker, uint64_t max_length) : marker(marker), max_length(max_length) {}

void MemMover::clear() {
  state = copying;
  tail_ended = false;
}

void MemMover::append_limited(std::string& out, const char* text, std::size_t length) {
  uint64_t room = out.size() < max_length ? max_length - out.size() : 0;
  if (length > room) {
    overflowed = true;
    length = static_cast<std::size_t>(room);
  }
  out.append(text, length);
}

bool MemMover::copy(std::string& out, std::string& tail_text, const char* piece, uint64_t length) {
  if (out.size() < max_length) {
    overflowed = false;
  }
  bool completed = false;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = piece[i];
    if (state == copying) {
      if (!marker.empty() && c == marker[0]) {
        held.clear();
        index = 0;
        state = matching;
      } else {
        append_limited(out, &c, 1);
        continue;
      }
    }
    if (state == matching) {
      if (c == marker[index]) {
        held.push_back(c);
        if (++index == marker.size()) {
          held.clear();
          state = tail;
          tail_ended = false;
          completed = true;
        }
        continue;
      }
      // A mismatch: keep held back the longest end of held + c that still begins the
      // marker (an "M" right before the marker must not hide it); the rest is output.
      held.push_back(c);
      std::size_t cut = 1;
      while (cut < held.size() && marker.compare(0, held.size() - cut, held, cut, held.size() - cut) != 0) {
        ++cut;
      }
      append_limited(out, held.data(), cut);
      held.erase(0, cut);
      index = held.size();
      state = held.empty() ? copying : matching;
      continue;
    }
    // tail: the exit status behind the marker, up to the end of its line.
    if (c == tail_end || tail_text.size() >= tail_limit) {
      tail_ended = true;
      return completed;
    }
    tail_text.push_back(c);
    tail_ended = tail_text.size() >= tail_limit;
  }
  return completed;
}

// ---------------------------------------------------------------------------------------
// Stream helpers

namespace {

constexpr std::size_t read_size = 4096;

// Drains what the stream has ready into its mover; true when the marker and the status
// behind it were read (a read can end between the two).
// at_end is set when the stream has reached its end (or cannot be read any more).
bool read2_helper(int fd, std::string& out, std::string& tail, MemMover& mover, bool& at_end) {
  char buffer[read_size];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (mover.copy(out, tail, buffer, static_cast<uint64_t>(got)) && mover.overflow()) {
        throw ShellException("script output exceeds maximum length");
      }
      if (mover.finished()) {
        return true;
      }
      // Once the output is full the rest is only dropped: the caller checks its bound
      // between reads.
      if (static_cast<std::size_t>(got) == sizeof buffer && !mover.overflow()) {
        continue;
      }
      return false;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      at_end = true;
    }
    return false;
  }
}

// Writes with SIGPIPE held off for this thread, so that a shell that is gone gives EPIPE
// instead of a signal whose default action ends the host process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t length) {
  sigset_t sigpipe, previous, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);

  ssize_t written;
  do {
    written = ::write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  const int saved = errno;

  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

void set_nonblocking(int fd) {
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
}

int poll_timeout_ms(int64_t seconds) {
  if (seconds > INT_MAX / 1000) {
    return INT_MAX;
  }
  return static_cast<int>(seconds * 1000);
}

// The standard text-to-int reading of the status behind the marker; 0 when there is none.
int parse_status(const std::string& tail) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(tail.c_str(), &end, 10);
  if (end == tail.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

std::string or_empty_mark(const std::string& text) { return text.empty() ? std::string("/empty/") : text; }

// The text of a run whose shell has "exited" or "closed its output" before its markers.
std::string stream_failure(const char* what, const std::string& script, const std::string& out,
                           const std::string& err) {
  return std::string("shell process has ") + what + " (" + script + ")\nStdout: " + or_empty_mark(out) +
         "\nError message: " + or_empty_mark(err);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shell

Shell::Shell(int64_t timeout, uint64_t max_length, const std::string& command)
    : process(command, 0),
      marker("MaGiC StRiNg"),
      timeout(timeout),
      out_mover(marker, max_length),
      err_mover(marker, max_length),
      last_script("/empty/") {
  // Every wait is bounded by poll with the time-out; no read or write may block.
  set_nonblocking(process.stdin());
  set_nonblocking(process.stdout());
  set_nonblocking(process.stderr());
  logger->debug("shell: \"{}\"", command);
  if (!command.empty()) {
    std::string out, err;
    exec("echo \"flush stdout\"; echo \"flush stderr\" >& 2", out, err);
  }
}

Shell::~Shell() {
  terminating = true;
  logger->debug("shell: destructor");
}

[[noreturn]] void Shell::fail_and_end(const std::string& text) {
  process.terminate();
  throw ShellException(text);
}

// Between runs nothing may be waiting on the shell's streams: output there belongs to an
// earlier script (one that printed the marker itself, or a background job) and would be
// taken for the next script's.
bool Shell::has_leftover_output() {
  pollfd fds[2];
  nfds_t count = 0;
  for (int fd : {process.stdout(), process.stderr()}) {
    if (fd >= 0) {
      fds[count++] = pollfd{fd, POLLIN, 0};
    }
  }
  int rc;
  do {
    rc = ::poll(fds, count, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool Shell::running() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!process.running()) {
    return false;
  }
  if (has_leftover_output()) {
    process.terminate();
    return false;
  }
  return true;
}

void Shell::exec(const std::string& script, std::string& out) {
  std::string err;
  try {
    exec(script, out, err);
  } catch (const ScriptErrorException&) {
    if (!err.empty()) {
      logger->error("shell: stderr: {}", err);
    }
    throw;
  }
  if (!err.empty()) {
    logger->error("shell: stderr: {}", err);
  }
}

void Shell::exec(const std::string& script, std::string& out, std::string& err) {
  std::lock_guard<std::mutex> lock(mutex);
  bool alive = process.running();
  if (alive && has_leftover_output()) {
    process.terminate();
    alive = false;
  }
  if (!alive) {
    if (terminating) {
      return;
    }
    throw ShellException("Shell process has exited (" + last_script + ")");
  }

  std::string trimmed = script;
  trimmed.erase(trimmed.find_last_not_of(" \t\f\v\n\r") + 1);
  if (trimmed.empty()) {
    return;
  }

  const std::string input = trimmed + "\necho \"" + marker + "$?\" >& 1; echo \"" + marker + "\" >& 2\n";
  // The bulk of the text goes in one write; what a full pipe does not take is written
  // while the output is read, so that a long script cannot dead-lock with its output.
  ssize_t written = write_no_sigpipe(process.stdin(), input.data(), input.size());
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    written = 0;
  }
  if (written < 0 && errno == EPIPE) {
    // The shell closed its input or has just ended: no script of ours can run there.
    fail_and_end("Shell process has exited (" + last_script + ")");
  }
  if (written < 0) {
    const int error = errno;
    process.terminate();
    plugin_assert_failed("shell", 402,
                         concat_text("shell: could not write required input. #bytes written: ", written, " (",
                                     input.size(), ") error: ", error));
  }
  last_script = trimmed;
  pending_input = input.substr(static_cast<std::size_t>(written));

  int status;
  try {
    status = read2(out, err);
  } catch (...) {
    // The shell's streams are now out of step with ours; it cannot serve another run.
    process.terminate();
    throw;
  }
  // Script text still unwritten (its own printed markers ended the run) would be cut off
  // and run in front of the next script.
  if (!terminating && (!pending_input.empty() || has_leftover_output())) {
    process.terminate();
  }
  check_for_error(err);
  if (status != 0) {
    throw ScriptErrorException(status);
  }
}

int Shell::read2(std::string& out, std::string& err) {
  out.clear();
  err.clear();
  out_mover.clear();
  err_mover.clear();
  std::string out_tail, err_tail;
  bool out_done = false;
  bool err_done = false;
  // Output that keeps coming is never silent, so the time-out alone would not end a script
  // that prints without end: once a stream has overflowed, its marker must come within the
  // time-out.
  bool overflow_bound = false;
  std::chrono::steady_clock::time_point overflow_deadline;

  for (;;) {
    if (out_done && err_done) {
      return parse_status(out_tail);
    }

    pollfd fds[3];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (!pending_input.empty()) {
      in_slot = static_cast<int>(count);
      fds[count++] = pollfd{process.stdin(), POLLOUT, 0};
    }
    if (!out_done) {
      out_slot = static_cast<int>(count);
      fds[count++] = pollfd{process.stdout(), POLLIN, 0};
    }
    if (!err_done) {
      err_slot = static_cast<int>(count);
      fds[count++] = pollfd{process.stderr(), POLLIN, 0};
    }
    int rc;
    int wait_error = 0;
    if (timeout < 0) {
      rc = -1;
      wait_error = EINVAL;
    } else {
      int wait_ms = poll_timeout_ms(timeout);
      if (overflow_bound) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(overflow_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          throw ShellException("script output exceeds maximum length");
        }
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
      }
      rc = ::poll(fds, count, wait_ms);
      wait_error = errno;
    }

    if (!process.running()) {
      if (terminating) {
        return 0;
      }
      throw ShellException(stream_failure("exited", last_script, out, err));
    }
    if (rc == 0) {
      if (overflow_bound && std::chrono::steady_clock::now() >= overflow_deadline) {
        throw ShellException("script output exceeds maximum length");
      }
      throw ShellException("shell command has timed out (" + last_script + ")");
    }
    if (rc < 0) {
      if (wait_error == EINTR) {
        continue;
      }
      plugin_error(concat_text("shell: error while waiting for output: ", wait_error));
    }

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t written = write_no_sigpipe(process.stdin(), pending_input.data(), pending_input.size());
      if (written > 0) {
        pending_input.erase(0, static_cast<std::size_t>(written));
      } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The shell stopped reading its input in the middle of the script.
        wait_for_end_after_eof();
        throw ShellException(stream_failure("exited", last_script, out, err));
      }
    }
    bool at_end = false;
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      out_done = read2_helper(process.stdout(), out, out_tail, out_mover, at_end);
    }
    if (!at_end && err_slot >= 0 && fds[err_slot].revents != 0) {
      err_done = read2_helper(process.stderr(), err, err_tail, err_mover, at_end);
    }
    if (!overflow_bound && (out_mover.overflow() || err_mover.overflow())) {
      overflow_bound = true;
      overflow_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_timeout_ms(timeout));
    }
    if (at_end) {
      // A stream ended before its marker: the marker can never come. The shell is
      // usually exiting; otherwise a script closed the stream.
      const char* what = wait_for_end_after_eof() ? "exited" : "closed its output";
      throw ShellException(stream_failure(what, last_script, out, err));
    }
  }
}

// A process closes its streams just before it ends; give it a moment (at most 100 ms,
// never more than the time-out) to be seen ended. True when it has ended.
bool Shell::wait_for_end_after_eof() {
  const long limit_ms = std::min<int64_t>(100, std::max<int64_t>(timeout, 0) * 1000);
  for (long waited = 0;; ++waited) {
    if (!process.running()) {
      return true;
    }
    if (waited >= limit_ms) {
      return false;
    }
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

void Shell::check_for_error(const std::string& err) {
  static const std::string opening = "%FATAL_ERROR%(";
  std::size_t found = err.find(opening);
  if (found == std::string::npos) {
    return;
  }
  std::size_t start = found + opening.size();
  std::size_t end = err.find(")%", start);
  if (end == std::string::npos) {
    end = err.size();
  }
  if (end > start) {
    throw RuntimeException(err.substr(start, end - start));
  }
}

std::vector<std::string> Shell::get_vector_from_script(const std::string& script) {
  std::string out, err;
  exec(script, out, err);
  if (!err.empty()) {
    logger->error("shell: get_vector: {}", err);
  }
  std::vector<std::string> words;
  std::istringstream stream(out);
  std::string word;
  while (stream >> word) {
    if (std::find(words.begin(), words.end(), word) != words.end()) {
      logger->warn("shell: get_vector: trying to push the same option value twice: script=\"{}\"", script);
    } else {
      words.push_back(word);
    }
  }
  return words;
}
