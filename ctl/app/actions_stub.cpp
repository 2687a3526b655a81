// Commands whose work is not part of this build yet: they fail with a clear error instead
// of pretending to succeed. (nats_server, run and stop live in ctl/controller.)
#include "app/actions.h"

namespace app {

utils::Error LoginAction(config::RestConfig&) {
  return utils::Error("login: logging in to the web service is not available in this build");
}

utils::Error LogoutAction(config::RestConfig&) {
  return utils::Error("logout: logging out of the web service is not available in this build");
}

}  // namespace app
