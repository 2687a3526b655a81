#pragma once
// Starting the engine knarvel-runtime and waiting for its readiness, with its log relayed.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "events.pb.h"
#include "messaging/client.h"
#include "messaging/manager.h"
#include "utils/error.h"

namespace controller {

// Subjects of the engine's events.
inline constexpr const char* kReadySubject = "runtime.ready";
inline constexpr const char* kLogSubject = "knarvel.log";
inline constexpr const char* kExitSubject = "knarvel.exit";

// How long the controller waits for an engine that neither becomes ready, nor exits, nor
// reports its exit.
inline constexpr std::chrono::seconds kDefaultReadyTimeout{300};

class ServiceController {
 public:
  // Subscribes the log relay to "knarvel.log"; a failure is logged and construction goes on.
  // `eventManager` and `messagingClient` must outlive the controller.
  ServiceController(std::string servicePath, std::string readyEvent, messaging::Manager& eventManager,
                    messaging::Client& messagingClient);

  using ReadyContinuation = std::function<utils::Error(const events::ReadyEvent&)>;

  // Subscribes to the readiness event, refuses when a session answers IS_RUNNING, starts the
  // engine with `args` and waits for its first ReadyEvent, then runs `next` with it.
  // The wait ends early when the engine process ends first (the controller then ends with
  // the engine's status) or when `readyTimeout` passes (an error).
  // With `startLockPath` set, the lock on that file is held from before the readiness
  // subscription until the engine is ready or the wait ends, so that controllers sharing the
  // file check and start one after the other, a later one sees the engine of an earlier one,
  // and no controller takes the earlier engine's ReadyEvent for its own. When the file cannot
  // be locked (its directory is missing) the check goes on without it.
  utils::Error WithServiceReady(const ReadyContinuation& next, const std::vector<std::string>& args);

  // Starts the engine with its streams on the null device; nothing waits for it.
  utils::Error startService(const std::vector<std::string>& args);

  // Handler of "knarvel.log": an "E" or "C" event ends the controller with status 1, others
  // are logged as "REMOTE %s: [%s]: %s".
  static utils::Error OnLogEvent(messaging::Data& data);

  pid_t servicePid() const { return servicePid_; }

  std::chrono::milliseconds readyTimeout{kDefaultReadyTimeout};
  std::string startLockPath;

 protected:
  std::string servicePath_;
  std::string readyEvent_;
  messaging::Manager& eventManager_;
  messaging::Client& messagingClient_;
  pid_t servicePid_ = 0;
};

}  // namespace controller
