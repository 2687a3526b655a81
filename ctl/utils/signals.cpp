/*
 * Installs one handler on the ending signals and can undo it, restoring only the signals whose
 * former action it recorded and replaced.
 */
#include "utils/signals.h"

namespace utils {

EndingSignalHandler::EndingSignalHandler(void (*handler)(int), int flags) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < kCount; ++i) {
    // The && chain stops early, so a signal is replaced only if its old action was read and was
    // the default; with SA_SIGINFO the field holds a different handler, so SIG_DFL alone would not
    // prove that.
    installed_[i] = sigaction(kSignals[i], nullptr, &former_[i]) == 0 && former_[i].sa_handler == SIG_DFL &&
                    (former_[i].sa_flags & SA_SIGINFO) == 0 && sigaction(kSignals[i], &act, nullptr) == 0;
  }
}

void EndingSignalHandler::Restore() {
  for (size_t i = 0; i < kCount; ++i) {
    if (installed_[i]) sigaction(kSignals[i], &former_[i], nullptr);
    installed_[i] = false;
  }
}

}  // namespace utils
