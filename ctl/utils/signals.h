#pragma once
// The signals that ask a program to end (SIGHUP, SIGINT, SIGQUIT, SIGTERM), for a stretch
// that an ending by them would leave in a state nothing else puts right.
#include <signal.h>

#include <cstddef>

namespace utils {

// Installs `handler` (with `flags` for sigaction) for each ending signal whose default action
// is in force; one that is ignored or handled already is left as it is. Restore() (also the
// destructor) puts back exactly the actions that were replaced. The handler must be
// async-signal-safe and may run on any thread of the process.
class EndingSignalHandler {
 public:
  EndingSignalHandler(void (*handler)(int), int flags);
  ~EndingSignalHandler() { Restore(); }
  EndingSignalHandler(const EndingSignalHandler&) = delete;
  EndingSignalHandler& operator=(const EndingSignalHandler&) = delete;

  void Restore();

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
  struct sigaction former_[kCount] {};
  bool installed_[kCount] = {};
};

}  // namespace utils
