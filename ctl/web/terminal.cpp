#include "web/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace web {

namespace {

utils::Error readLineFrom(int fd, std::string& line) {
  line.clear();
  bool any = false;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Error("reading standard input: " + utils::ErrnoText(errno));
    if (n == 0) {
      if (!any) return utils::Error("EOF");
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() >= kMaxAnswerLine) return utils::Error("reading standard input: line too long");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {};
}

class StdTerminal : public Terminal {
 public:
  void Print(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  utils::Error ReadLine(std::string& line) override { return readLineFrom(STDIN_FILENO, line); }

  utils::Error ReadPassword(const std::string& prompt, std::string& line) override {
    termios saved;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      const int e = errno;
      Print(prompt);
      return utils::Error("reading password: " + utils::ErrnoText(e));
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      return utils::Error("reading password: " + utils::ErrnoText(errno));
    }
    Print(prompt);
    utils::Error err = readLineFrom(STDIN_FILENO, line);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (err) {
      line.clear();
      return err;
    }
    Print("\n");
    return {};
  }
};

}  // namespace

std::unique_ptr<Terminal> StandardTerminal() { return std::make_unique<StdTerminal>(); }

}  // namespace web
