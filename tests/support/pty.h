#pragma once
// Runs a program on a new pseudo-terminal, as a user at a terminal would: its standard input,
// output and error are the terminal; prompts are answered as they appear.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct PtyExchange {
  std::string prompt;  // text to wait for in the terminal's output
  std::string answer;  // typed after it, followed by a newline (none when `newline` is false)
  bool newline = true;
};

struct PtyResult {
  int status = -1;  // exit code; -1 when it did not exit normally or could not start
  bool timed_out = false;
  std::string output;   // everything the terminal showed
  size_t answered = 0;  // how many exchanges took place
  int signal = 0;       // the signal that ended the program; 0 when it exited
  bool echoes = true;   // whether the terminal echoed typing when the program had ended
};

// `argv[0]` is the program's path; `env` replaces or adds to our environment; `dir` is the
// working directory (ours when empty). The program is killed after `limit`.
PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<PtyExchange>& exchanges,
                   const std::map<std::string, std::string>& env = {}, const std::string& dir = "",
                   std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testsupport
