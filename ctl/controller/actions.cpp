// The run, stop and nats_server commands of the command line.
#include "app/actions.h"

#include "controller/nats_controller.h"
#include "controller/runtime_controller.h"

namespace app {

namespace {

// Flags given with a value that leaves them unset (--start=false, --host "") are not seen
// here; the command line counts presence where it can tell (NatsFlagsSet).
int FlagsSetByValue(const config::NatsConfig& nats) {
  return static_cast<int>(nats.Start) + static_cast<int>(nats.Killall) + static_cast<int>(nats.Kill) +
         static_cast<int>(nats.Status) + static_cast<int>(nats.Reset) + static_cast<int>(!nats.Host.empty()) +
         static_cast<int>(!nats.Port.empty());
}

}  // namespace

utils::Error NatsServerAction(config::NatsConfig& nats, const ShowHelp& show_help) {
  return controller::NatsServerCommand(nats, FlagsSetByValue(nats), show_help);
}

utils::Error RunAction(config::CmdLine& cmd, config::RestConfig& rest) {
  return controller::RunCommand(cmd, rest);
}

utils::Error StopAction(config::CmdLine& cmd, config::RestConfig& rest) {
  return controller::StopCommand(cmd, rest);
}

}  // namespace app
