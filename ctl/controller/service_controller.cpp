#include "controller/service_controller.h"

#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "controller/exit.h"
#include "controller/process.h"
#include "log/log.h"
#include "requests.pb.h"
#include "utils/file.h"

namespace controller {

namespace {

constexpr std::chrono::milliseconds kIsRunningTimeout{1000};
// How often the wait looks at the engine process.
constexpr std::chrono::milliseconds kChildPoll{50};
// After the engine process ended: time for its exit event, already on its way, to be relayed.
constexpr std::chrono::milliseconds kExitEventGrace{300};

// One-place hand-over from the readiness handler to the waiting thread; only the first event
// counts. Shared with the handler, which may outlive the wait.
struct ReadySignal {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<events::ReadyEvent> event;
};

}  // namespace

ServiceController::ServiceController(std::string servicePath, std::string readyEvent, messaging::Manager& eventManager,
                                     messaging::Client& messagingClient)
    : servicePath_(std::move(servicePath)),
      readyEvent_(std::move(readyEvent)),
      eventManager_(eventManager),
      messagingClient_(messagingClient) {
  if (utils::Error err = eventManager_.Subscribe(kLogSubject, &ServiceController::OnLogEvent)) {
    logx::Error("Failed to subscribe on runtime log events: %s", err.text().c_str());
  }
}

utils::Error ServiceController::OnLogEvent(messaging::Data& data) {
  events::LogEvent ev;
  if (utils::Error err = data.UnmarshalProto(ev)) return err;
  // The engine's texts reach the user's terminal: their control characters are shown escaped.
  const std::string text = utils::EscapeControls(ev.text());
  if (ev.log_level() == "E" || ev.log_level() == "C") {
    logx::Error("%s", text.c_str());
    EndProcess(1);
  }
  logx::Info("REMOTE %s: [%s]: %s", utils::EscapeControls(ev.signature()).c_str(),
             utils::EscapeControls(ev.log_level()).c_str(), text.c_str());
  return {};
}

utils::Error ServiceController::startService(const std::vector<std::string>& args) {
  std::string line = servicePath_;
  for (const std::string& a : args) line += " " + a;
  logx::Debug("Start: %s", line.c_str());
  proc::SpawnResult started = proc::SpawnDetached(servicePath_, args);
  if (started.err) {
    return utils::Error::Format("failed to start %s: %s", servicePath_.c_str(), started.err.text().c_str());
  }
  servicePid_ = started.pid;
  return {};
}

utils::Error ServiceController::WithServiceReady(const ReadyContinuation& next, const std::vector<std::string>& args) {
  // Taken before the readiness subscription: a controller waiting here must not count the
  // ReadyEvent of the engine that the holder is starting as the readiness of its own.
  utils::FileLock startLock;
  if (!startLockPath.empty()) {
    utils::Error err = startLock.Lock(
        startLockPath, [] { logx::Info("Another knarvel-ctl is starting a session; waiting until it has started"); });
    if (err) logx::Debug("%s; the session check goes on without it", err.text().c_str());
  }

  auto signal = std::make_shared<ReadySignal>();
  utils::Error sub = eventManager_.Subscribe(readyEvent_, [signal](messaging::Data& data) -> utils::Error {
    events::ReadyEvent ev;
    if (utils::Error err = data.UnmarshalProto(ev)) return err;
    std::lock_guard<std::mutex> lock(signal->mu);
    if (!signal->event) {
      signal->event = std::move(ev);
      signal->cv.notify_all();
    }
    return {};
  });
  if (sub) return sub;

  requests::IsRunningCmdMessage isRunning;
  isRunning.mutable_base()->set_request_type(requests::IS_RUNNING);
  requests::IsRunningCmdResponseMessage answer;
  if (!messagingClient_.RequestWithTimeout(messaging::SubjectName(requests::IS_RUNNING), isRunning, answer,
                                           kIsRunningTimeout)) {
    logx::Error("Another optimization session is already in progress. Please stop it before initializing a new one.");
    return utils::Error("another optimization session is already in progress");
  }

  // The wait below must see the engine end.
  proc::KeepChildStatus();
  if (utils::Error err = startService(args)) return err;

  const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
  std::unique_lock<std::mutex> lock(signal->mu);
  while (!signal->event) {
    int status = 0;
    if (servicePid_ > 0 && waitpid(servicePid_, &status, WNOHANG) == servicePid_) {
      servicePid_ = 0;
      // An engine that says why it ends has its exit event relayed (that ends the
      // controller); one that ended silently is reported here.
      if (signal->cv.wait_for(lock, kExitEventGrace, [&] { return signal->event.has_value(); })) break;
      logx::Error("%s ended before it was ready (%s)", servicePath_.c_str(), proc::DescribeWaitStatus(status).c_str());
      const int code = proc::ExitCodeOf(status);
      EndProcess(code != 0 ? code : 1);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return utils::Error::Format(
          "%s did not become ready within %lld s", servicePath_.c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(readyTimeout).count()));
    }
    signal->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kChildPoll, deadline - now));
  }
  events::ReadyEvent ready = *signal->event;
  lock.unlock();
  // The engine answers IS_RUNNING now: the next controller may check.
  startLock.Unlock();
  return next(ready);
}

}  // namespace controller
