#include "controller/exit.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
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
  {
    std::unique_lock<std::mutex> lock(h.mu);
    if (h.held && std::this_thread::get_id() != h.holder) {
      if (!h.pending) h.pending = code;
      // The holder ends the process when its step is done.
      while (true) h.cv.wait(lock);
    }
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
  }
  if (!pending) return;
  if (!result) endNow(*pending);
  logx::Error("knarvel-ctl stopped:%s", result.text().c_str());
  // An engine that ended well does not make the failed step a success.
  endNow(*pending != 0 ? *pending : 1);
}

}  // namespace controller
