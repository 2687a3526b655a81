#pragma once
// Ending the controller from any thread (the engine's log and exit relays run on NATS
// delivery threads): the log is flushed and the process ends at once, without running static
// destructors while other threads still use the objects they would destroy.
#include "utils/error.h"

namespace controller {

// While an ExitHold lives, a call from another thread waits, and the holder ends the process
// with that code when it releases the hold.
[[noreturn]] void EndProcess(int code);

// Keeps other threads from ending the process while a step that must not be cut short runs
// (one holder at a time, the main thread).
class ExitHold {
 public:
  ExitHold();
  ~ExitHold() { Release({}); }
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;

  // Ends the hold. When another thread asked to end the process meanwhile, the process ends
  // with the code asked for; when `result` is an error it is logged as the command's end, and
  // a code of 0 becomes 1. When `result` is an error and nobody asked yet, a later call of
  // EndProcess (the command is ending with that error) logs it and ends with 1 instead of 0.
  void Release(const utils::Error& result);
  // Whether another thread has asked to end the process during the hold.
  bool ExitAsked() const;

 private:
  bool held_ = true;
};

}  // namespace controller
