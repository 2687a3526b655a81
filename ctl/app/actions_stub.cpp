// Commands whose work is not part of this build yet: they fail with a clear error instead
// of pretending to succeed.
#include "app/actions.h"

namespace app {

utils::Error LoginAction(config::RestConfig&) {
  return utils::Error("login: logging in to the web service is not available in this build");
}

utils::Error LogoutAction(config::RestConfig&) {
  return utils::Error("logout: logging out of the web service is not available in this build");
}

// nats_server, run and stop live in the controller library (ctl/controller) when it is built.
#ifndef KNARVEL_HAVE_CONTROLLER
utils::Error NatsServerAction(config::NatsConfig&, const ShowHelp&) {
  return utils::Error("nats_server: NATS server management is not available in this build");
}

utils::Error RunAction(config::CmdLine&, config::RestConfig&) {
  return utils::Error("run: starting a runtime session is not available in this build");
}

utils::Error StopAction(config::CmdLine&, config::RestConfig&) {
  return utils::Error("stop: stopping a runtime session is not available in this build");
}
#endif

}  // namespace app
