#pragma once
// What each command does. The command line (app.cpp) only parses and dispatches.
#include <functional>

#include "app/config.h"
#include "utils/error.h"

namespace app {

// Shows the running command's help (nats_server without a flag shows its help).
using ShowHelp = std::function<void()>;

utils::Error LoginAction(config::RestConfig& rest);
utils::Error LogoutAction(config::RestConfig& rest);
utils::Error NatsServerAction(config::NatsConfig& nats, const ShowHelp& show_help);
utils::Error RunAction(config::CmdLine& cmd, config::RestConfig& rest);
utils::Error StopAction(config::CmdLine& cmd, config::RestConfig& rest);

}  // namespace app
