#include "web/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "utils/signals.h"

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

// The terminal's settings from before echo went off, for the signal handler below.
termios gEchoing;

// Ctrl-C (or any other signal that ends the program) at the password question must not leave
// the user's terminal without echo: the settings go back, then the signal ends the program
// as it would have.
extern "C" void restoreEchoAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gEchoing);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once this handler returns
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
    utils::Error err;
    {
      gEchoing = saved;
      utils::EndingSignalHandler guard(restoreEchoAndEnd, 0);
      // Echo goes off before the prompt shows, so nothing typed after it is echoed.
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        return utils::Error("reading password: " + utils::ErrnoText(errno));
      }
      Print(prompt);
      err = readLineFrom(STDIN_FILENO, line);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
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
