#pragma once

// Helpers of the plug-in and shell tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_control.h"
#include "sdk/metrics_plugin.h"
#include "support/temp_dir.h"

// Resets the engine stand-in and captures its log instead of printing it.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_control::reset();
    engine_control::set_log_to_stderr(false);
    engine_control::set_log_capture(true);
  }
  void TearDown() override { engine_control::reset(); }

  static std::vector<engine_control::LogRecord> logs() { return engine_control::captured_logs(); }
  static std::vector<std::string> error_logs() {
    std::vector<std::string> out;
    for (const auto& r : engine_control::captured_logs())
      if (r.level == 4) out.push_back(r.text);
    return out;
  }
  // How many captured lines have this level and exactly this text.
  static int count_logged(int level, const std::string& text) {
    int n = 0;
    for (const auto& r : engine_control::captured_logs())
      if (r.level == level && r.text == text) ++n;
    return n;
  }
};

// A private temporary directory, removed with the object; write() makes the parent
// directories of a file it writes.
class TempDir : public testsupport::TempDir {
 public:
  std::string write(const std::string& relative, const std::string& content) const {
    std::filesystem::path full = std::filesystem::path(path()) / relative.substr(relative[0] == '/' ? 1 : 0);
    std::filesystem::create_directories(full.parent_path());
    testsupport::WriteFile(full.string(), content);
    return full.string();
  }
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv (no shell, no PATH search unless argv[0] has no "/"), feeding input to its
// standard input, and waits for it.
inline RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                             const std::vector<std::string>& extra_env = {}) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // A program that ends without reading its input must not end this one with SIGPIPE.
  if (!input.empty()) ::signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  RunResult result;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A sink that keeps every sample.
struct Sample {
  std::string metric;
  bool aggregated;
  std::string normalize_by;
  double value;
  std::string text;
  bool is_text;
};
class RecordingSink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric& m, double v) override {
    samples.push_back({m.name, m.aggregated, m.normalize_by, v, "", false});
  }
  void report_text(const MetricsPlugin::Metric& m, const std::string& t) override {
    samples.push_back({m.name, m.aggregated, m.normalize_by, 0, t, true});
  }
  std::vector<Sample> samples;
};
