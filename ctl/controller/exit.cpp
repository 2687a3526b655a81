#include "controller/exit.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/log.h"

namespace controller {

namespace {

struct HoldState {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::thread::id holder;
  std::optional<int> pending;  // the first code asked for while held
  // Set when a hold ended with a failed step: the command is ending with that error, and an
  // exit asked for afterwards (the engine's, racing the command's own end) must not end the
  // process with 0 or lose the error.
  std::optional<std::string> failure;
};

HoldState& holdState() {
  static HoldState* s = new HoldState();  // never destroyed: other threads may end the process late
  return *s;
}

[[noreturn]] void endNow(int code) {
  logx::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

void EndProcess(int code) {
  HoldState& h = holdState();
  std::optional<std::string> failure;
  {
    std::unique_lock<std::mutex> lock(h.mu);
    if (h.held && std::this_thread::get_id() != h.holder) {
      if (!h.pending) h.pending = code;
      // The holder ends the process when its step is done.
      while (true) h.cv.wait(lock);
    }
    failure = h.failure;
  }
  if (failure) {
    logx::Error("knarvel-ctl stopped:%s", failure->c_str());
    endNow(code != 0 ? code : 1);
  }
  endNow(code);
}

ExitHold::ExitHold() {
  HoldState& h = holdState();
  std::lock_guard<std::mutex> lock(h.mu);
  h.held = true;
  h.holder = std::this_thread::get_id();
}

bool ExitHold::ExitAsked() const {
  HoldState& h = holdState();
  std::lock_guard<std::mutex> lock(h.mu);
  return held_ && h.pending.has_value();
}

void ExitHold::Release(const utils::Error& result) {
  if (!held_) return;
  held_ = false;
  HoldState& h = holdState();
  std::optional<int> pending;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    h.held = false;
    pending = h.pending;
    if (result && !pending) h.failure = result.text();
  }
  if (!pending) return;
  if (!result) endNow(*pending);
  logx::Error("knarvel-ctl stopped:%s", result.text().c_str());
  // An engine that ended well does not make the failed step a success.
  endNow(*pending != 0 ? *pending : 1);
}

}  // namespace controller
