#pragma once
// The run and stop commands: the set-up chain they share, and the run and stop sequences.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/config.h"
#include "controller/service_controller.h"
#include "messaging/client.h"
#include "messaging/manager.h"
#include "requests.pb.h"
#include "settings/settings.h"
#include "utils/error.h"
#include "web/config.h"

namespace controller {

// The engine's argument list, in this order: --knobs= per knobs file, --reset, --session=,
// --settings=, --mode=, --http-port= (each of the last four only when not empty). Values are
// passed unchanged.
std::vector<std::string> ToStrings(const config::CmdLine& cmdLine);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewSessionId();

class RuntimeController : public ServiceController {
 public:
  // Made by NewRuntimeController; subscribes the exit relay to "knarvel.exit".
  RuntimeController(std::string servicePath, config::CmdLine& cmdLine, config::RestConfig& restCfg,
                    const settings::Config& cfg, messaging::Manager& eventManager, messaging::Client& messagingClient);

  // Starts the engine and waits until it is ready, then fetches its metadata and reports the
  // session. The engine keeps running afterwards.
  utils::Error Run();
  // Asks the engine for its session id and tells it to stop.
  utils::Error Stop();

  // Handler of "knarvel.exit": logs "Runtime exited with code %d" and ends the controller with
  // the engine's code.
  static utils::Error OnExitEvent(messaging::Data& data);

  // The web-service side of a session (report at start, end time at stop). Unset means the
  // session is not reported, as when the user is not logged in.
  std::function<utils::Error(RuntimeController&, const requests::MetadataResponseMessage::Metadata&)> postSessionData;
  std::function<utils::Error(RuntimeController&, const std::string& sessionId)> updateSessionEnd;

  config::CmdLine& cmdLine() { return cmdLine_; }
  config::RestConfig& restCfg() { return restCfg_; }
  const settings::Config& cfg() const { return cfg_; }

 private:
  struct MetadataResult {
    requests::MetadataResponseMessage response;
    utils::Error err;
  };
  MetadataResult requestMetadata();
  struct SessionIdResult {
    std::string sessionId;
    utils::Error err;
  };
  SessionIdResult requestSessionId();
  utils::Error requestStop();

  config::CmdLine& cmdLine_;
  config::RestConfig& restCfg_;
  const settings::Config& cfg_;
};

struct NewRuntimeControllerResult {
  std::unique_ptr<RuntimeController> controller;
  utils::Error err;
};
NewRuntimeControllerResult NewRuntimeController(config::CmdLine& cmdLine, config::RestConfig& restCfg,
                                                const settings::Config& cfg, messaging::Manager& eventManager,
                                                messaging::Client& messagingClient);

// ---- the set-up chain ---------------------------------------------------------------------
// Each step returns the first error unchanged, or the result of its continuation.

// Loads settings.yaml from the default settings path.
utils::Error WithSettings(const std::function<utils::Error(settings::Config&)>& next);
// Makes sure a NATS server answers (starting one when needed).
utils::Error WithNatsController(const settings::Config& cfg, const std::function<utils::Error()>& next);
// Opens the messaging client and event manager on the URL of nats.json; the client is closed
// when the continuation returns.
utils::Error WithMessaging(const settings::Config& cfg,
                           const std::function<utils::Error(messaging::Manager&, messaging::Client&)>& next);
// Fills an empty session id with a new one, opens messaging and makes the runtime controller.
utils::Error WithRuntimeController(config::CmdLine& cmdLine, config::RestConfig& restCfg, const settings::Config& cfg,
                                   const std::function<utils::Error(RuntimeController&)>& next);

// The run and stop commands.
utils::Error RunCommand(config::CmdLine& cmdLine, config::RestConfig& restCfg);
utils::Error StopCommand(config::CmdLine& cmdLine, config::RestConfig& restCfg);

}  // namespace controller
