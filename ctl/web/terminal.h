#pragma once
// The login's questions: prompts on standard output, answers read line by line from standard
// input, the password from the terminal without echo.
#include <memory>
#include <string>

#include "utils/error.h"

namespace web {

// Lines longer than this are refused rather than kept in memory.
inline constexpr size_t kMaxAnswerLine = 64 * 1024;

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void Print(const std::string& text) = 0;
  // One line without its line ending; the end of input before any byte is an error.
  virtual utils::Error ReadLine(std::string& line) = 0;
  // Turns the terminal's echo off, prints `prompt`, reads one line, restores the echo and
  // ends the line on the screen. An error when standard input is no terminal.
  virtual utils::Error ReadPassword(const std::string& prompt, std::string& line) = 0;
};

// Standard output and standard input (file descriptor 0, read a byte at a time so that no
// answer meant for a later question is taken early).
std::unique_ptr<Terminal> StandardTerminal();

}  // namespace web
