#include "web/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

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
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ctrl-C (or any other signal that ends the program) at the password question must not leave
// the user's terminal without echo: the settings go back, then the signal ends the program
// as it would have.
extern "C" void restoreEchoAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gEchoing);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once this handler returns
}

// Installs restoreEchoAndEnd for the ending signals whose default action is in force, and
// puts the former handlers back when it goes.
class EchoGuard {
 public:
  explicit EchoGuard(const termios& saved) {
    gEchoing = saved;
    struct sigaction restore {};
    restore.sa_handler = restoreEchoAndEnd;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      installed_[i] = ::sigaction(kEndingSignals[i], nullptr, &former_[i]) == 0 && former_[i].sa_handler == SIG_DFL &&
                      (former_[i].sa_flags & SA_SIGINFO) == 0 && ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
    }
  }
  ~EchoGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &former_[i], nullptr);
    }
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  struct sigaction former_[std::size(kEndingSignals)]{};
  bool installed_[std::size(kEndingSignals)] = {};
};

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
      EchoGuard guard(saved);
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
