/*
 * Runs the run and stop commands of the controller by nesting set-up steps: settings are loaded, a
 * NATS server is made to answer, messaging is opened, and a RuntimeController is built whose Run
 * or Stop is the innermost step. Each step passes its first error up unchanged and keeps its
 * resources alive only while the next step runs. Run starts the engine through WithServiceReady,
 * then asks it for metadata and reports the session through the postSessionData hook. Stop asks
 * the engine for its session id, tells it to stop, and records the end time through
 * updateSessionEnd. Both hooks share one SessionReporter.
 */
#include "controller/runtime_controller.h"

#include <uuid/uuid.h>

#include "controller/exit.h"
#include "controller/nats_controller.h"
#include "log/log.h"
#include "natsconf/natsconf.h"
#include "utils/paths.h"
#include "web/session_report.h"

namespace controller {

namespace {
// Joined to the product's executable directory to form the engine path.
constexpr const char* kServiceName = "knarvel-runtime";
// A relative name, so it is looked up in the current working directory, and only when no knobs
// file was given.
constexpr const char* kDefaultKnobs = "knobs.yaml";
// In the work directory: held by a run from its session check until its engine is ready.
constexpr const char* kStartLockName = "knarvel-run.lock";
}  // namespace

// Example: Knobs {"a.yaml","b.yaml"}, Reset true and Mode "x" give "--knobs=a.yaml",
// "--knobs=b.yaml", "--reset", "--mode=x".
std::vector<std::string> ToStrings(const config::CmdLine& cmdLine) {
  std::vector<std::string> args;
  for (const std::string& k : cmdLine.Knobs) args.push_back("--knobs=" + k);
  if (cmdLine.Reset) args.push_back("--reset");
  if (!cmdLine.SessionId.empty()) args.push_back("--session=" + cmdLine.SessionId);
  if (!cmdLine.Settings.empty()) args.push_back("--settings=" + cmdLine.Settings);
  if (!cmdLine.Mode.empty()) args.push_back("--mode=" + cmdLine.Mode);
  if (!cmdLine.HttpPort.empty()) args.push_back("--http-port=" + cmdLine.HttpPort);
  return args;
}

std::string NewSessionId() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

RuntimeController::RuntimeController(std::string servicePath, config::CmdLine& cmdLine, config::RestConfig& restCfg,
                                     const settings::Config& cfg, messaging::Manager& eventManager,
                                     messaging::Client& messagingClient)
    : ServiceController(std::move(servicePath), kReadySubject, eventManager, messagingClient),
      cmdLine_(cmdLine),
      restCfg_(restCfg),
      cfg_(cfg) {
  // Setting this path makes WithServiceReady hold the lock, so that controllers started together
  // check and start one after the other.
  startLockPath = utils::JoinPath({cfg_.GlobalSettings.WorkDirectory(), kStartLockName});
  // A failed subscription is only logged: the controller is still built, but engine exits are then
  // not relayed.
  if (utils::Error err = eventManager_.Subscribe(kExitSubject, &RuntimeController::OnExitEvent)) {
    logx::Error("Failed to subscribe to runtime exit event: %s", err.text().c_str());
  }
}

utils::Error RuntimeController::OnExitEvent(messaging::Data& data) {
  events::ExitEvent ev;
  // A payload that cannot be decoded is returned as an error and does not end the process.
  if (utils::Error err = data.UnmarshalProto(ev)) return err;
  logx::Warning("Runtime exited with code %d", ev.code());
  // An exit status keeps the low 8 bits of the code: a non-zero code that would come out as 0
  // must not tell the caller that all went well.
  int status = ev.code() & 0xff;
  // Example: code 256 gives 256 & 0xff = 0, which becomes 1; code -1 gives 255.
  if (ev.code() != 0 && status == 0) status = 1;
  EndProcess(status);
}

RuntimeController::MetadataResult RuntimeController::requestMetadata() {
  MetadataResult result;
  requests::MetadataRequestMessage request;
  request.mutable_base()->set_request_type(requests::METADATA_CMD);
  result.err = messagingClient_.Request(messaging::SubjectName(requests::METADATA_CMD), request, result.response);
  return result;
}

RuntimeController::SessionIdResult RuntimeController::requestSessionId() {
  SessionIdResult result;
  requests::SessionIdRequestMessage request;
  request.mutable_base()->set_request_type(requests::SESSION_ID_CMD);
  requests::SessionIdResponseMessage response;
  result.err = messagingClient_.Request(messaging::SubjectName(requests::SESSION_ID_CMD), request, response);
  // The id is read only on success; an empty id with no error is possible and is handled by Stop.
  if (!result.err) result.sessionId = response.session_id();
  return result;
}

utils::Error RuntimeController::requestStop() {
  requests::StopCmdMessage request;
  request.mutable_base()->set_request_type(requests::STOP_CMD);
  // Send, not Request: no reply is awaited.
  return messagingClient_.Send(messaging::SubjectName(requests::STOP_CMD), request);
}

utils::Error RuntimeController::Run() {
  // Added before ToStrings builds the argument list, so the engine and the session report (which
  // reads cmdLine().Knobs) both see the default file.
  if (cmdLine_.Knobs.empty() && utils::FileExists(kDefaultKnobs)) cmdLine_.Knobs.push_back(kDefaultKnobs);
  return WithServiceReady(
      [this](const events::ReadyEvent&) -> utils::Error {
        MetadataResult metadata = requestMetadata();
        if (metadata.err) return metadata.err;
        if (!metadata.response.has_metadata()) {
          logx::Error("Metadata not passed");
          // A response without metadata is logged, yet the run still returns success and the
          // session is not reported.
          return {};
        }
        // Unset hook: the session is started but not reported.
        if (postSessionData) {
          if (utils::Error err = postSessionData(*this, metadata.response.metadata())) return err;
        }
        logx::Info("run: service started successfully");
        return {};
      },
      ToStrings(cmdLine_));
}

utils::Error RuntimeController::Stop() {
  // Asked before the stop, since the engine exits once it is told to stop.
  SessionIdResult session = requestSessionId();
  if (session.err) return session.err;
  // The engine exits once told to stop: its exit event must not cut the web update short (the
  // session's end time would be lost), so it is honoured when the stop is done.
  ExitHold hold;
  utils::Error err = requestStop();
  // A stop error takes precedence; an empty session id is only logged and is not returned as an
  // error.
  if (!err && session.sessionId.empty()) {
    logx::Error("No session received from knarvel-runtime");
  } else if (!err && updateSessionEnd) {
    err = updateSessionEnd(*this, session.sessionId);
  }
  hold.Release(err);
  return err;
}

NewRuntimeControllerResult NewRuntimeController(config::CmdLine& cmdLine, config::RestConfig& restCfg,
                                                const settings::Config& cfg, messaging::Manager& eventManager,
                                                messaging::Client& messagingClient) {
  // The engine is expected to sit next to the controller's own executable.
  utils::PathResult dir = utils::ProductExecutableDirectory();
  if (dir.err) return {nullptr, dir.err};
  // The web-service side: the login controller (it loads settings.yaml into restCfg again) and
  // the client of the session reports.
  auto reporter = std::make_shared<web::SessionReporter>(restCfg);
  auto controller = std::make_unique<RuntimeController>(utils::JoinPath({dir.path, kServiceName}), cmdLine, restCfg,
                                                        cfg, eventManager, messagingClient);
  // The lambda holds a shared_ptr to the reporter, which keeps it alive as long as the hooks. The
  // session id comes from the command line, which WithRuntimeController has already filled.
  controller->postSessionData = [reporter](RuntimeController& rc,
                                           const requests::MetadataResponseMessage::Metadata& metadata) {
    return reporter->PostSessionData(rc.cmdLine().SessionId, rc.cmdLine().Knobs, metadata.report());
  };
  // Stop passes the id that the engine reported, not the one on the command line.
  controller->updateSessionEnd = [reporter](RuntimeController&, const std::string& sessionId) {
    return reporter->UpdateSessionEnd(sessionId);
  };
  return {std::move(controller), {}};
}

// ---- the set-up chain ---------------------------------------------------------------------

utils::Error WithSettings(const std::function<utils::Error(settings::Config&)>& next) {
  // The config lives in the load result, and so only while next runs.
  settings::LoadResult loaded = settings::Load(utils::DefaultSettingsPath());
  if (loaded.err) return loaded.err;
  return next(*loaded.config);
}

utils::Error WithNatsController(const settings::Config& cfg, const std::function<utils::Error()>& next) {
  config::NatsConfig start;
  start.Start = true;
  NatsController nats(start, cfg);
  // The server is made to answer before the continuation runs; nats stays in scope until next
  // returns.
  if (utils::Error err = nats.StartServer()) return err;
  return next();
}

utils::Error WithMessaging(const settings::Config& cfg,
                           const std::function<utils::Error(messaging::Manager&, messaging::Client&)>& next) {
  messaging::NewClientResult client = messaging::NewNatsClient(natsconf::NatsURL(cfg));
  if (client.err) return client.err;
  // Declared before the manager, so it is destroyed after it: the client is closed on each return
  // from this point, including a manager failure, once the manager is gone.
  struct Closer {
    messaging::Client& c;
    ~Closer() { c.Close(); }
  } closer{*client.client};
  messaging::NewManagerResult manager = messaging::NewManager(*client.client);
  if (manager.err) return manager.err;
  return next(*manager.manager, *client.client);
}

utils::Error WithRuntimeController(config::CmdLine& cmdLine, config::RestConfig& restCfg, const settings::Config& cfg,
                                   const std::function<utils::Error(RuntimeController&)>& next) {
  // Filled before the controller exists, so --session= in the engine's arguments and the session
  // report carry the same id.
  if (cmdLine.SessionId.empty()) cmdLine.SessionId = NewSessionId();
  // The continuation runs within this call, so capturing the arguments by reference keeps them
  // valid.
  return WithMessaging(cfg, [&](messaging::Manager& manager, messaging::Client& client) -> utils::Error {
    NewRuntimeControllerResult made = NewRuntimeController(cmdLine, restCfg, cfg, manager, client);
    if (made.err) return made.err;
    return next(*made.controller);
  });
}

utils::Error RunCommand(config::CmdLine& cmdLine, config::RestConfig& restCfg) {
  return WithSettings([&](settings::Config& cfg) {
    return WithNatsController(cfg, [&] {
      // Only the run path applies the settings to restCfg. This happens before the controller and
      // its reporter are built from it.
      restCfg.ApplySettings(cfg);
      return WithRuntimeController(cmdLine, restCfg, cfg, [](RuntimeController& rc) { return rc.Run(); });
    });
  });
}

utils::Error StopCommand(config::CmdLine& cmdLine, config::RestConfig& restCfg) {
  return WithSettings([&](settings::Config& cfg) {
    return WithNatsController(cfg, [&] {
      return WithRuntimeController(cmdLine, restCfg, cfg, [](RuntimeController& rc) { return rc.Stop(); });
    });
  });
}

}  // namespace controller
