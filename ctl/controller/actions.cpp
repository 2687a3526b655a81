// The actions of the command line's commands.
#include "app/actions.h"

#include "controller/nats_controller.h"
#include "controller/runtime_controller.h"
#include "web/auth_controller.h"

namespace app {

// Each call builds a new auth controller from the REST settings and returns its result unchanged.
utils::Error LoginAction(config::RestConfig& rest) { return web::NewAuthController(rest)->Login(); }

utils::Error LogoutAction(config::RestConfig& rest) { return web::NewAuthController(rest)->Logout(); }

utils::Error NatsServerAction(config::NatsConfig& nats, const ShowHelp& show_help) {
  // FlagsSet counts the flags given, whatever their values: zero shows the help, more than one
  // shows it and fails, exactly one runs that operation.
  return controller::NatsServerCommand(nats, nats.FlagsSet, show_help);
}

utils::Error RunAction(config::CmdLine& cmd, config::RestConfig& rest) {
  return controller::RunCommand(cmd, rest);
}

utils::Error StopAction(config::CmdLine& cmd, config::RestConfig& rest) {
  return controller::StopCommand(cmd, rest);
}

}  // namespace app
