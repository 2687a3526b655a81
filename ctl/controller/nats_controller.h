#pragma once
// The local NATS server: making sure one answers (starting it and its companion nats-keeper
// when none does), stopping it, changing or resetting its address in nats.json and nats.conf,
// and the status printout. Also the action of the nats_server command.
#include <functional>
#include <string>

#include "controller/config.h"
#include "settings/settings.h"
#include "utils/error.h"

namespace controller {

class NatsController {
 public:
  // Both records must outlive the controller.
  NatsController(const config::NatsConfig& natsCfg, const settings::Config& settings);

  // Runs the operation the configuration asks for, in this order of precedence: Start, Kill,
  // Killall, Reset, Host, Port, Status; none of them is success. Kill fails when the server
  // still answers a few seconds after it was asked to stop.
  utils::Error Handle();

  // Makes sure a server answers at the address of nats.json: a running one gets one liveness
  // message, otherwise the server and its nats-keeper are started. A started server that
  // does not answer within a few seconds is ended again ("failed to start nats-server"); so is
  // one whose start is interrupted (SIGHUP, SIGINT, SIGQUIT, SIGTERM) before its keeper runs,
  // and then this process ends with that signal.
  utils::Error StartServer();

 private:
  utils::Error kill();
  utils::Error killAll();
  utils::Error reset();
  utils::Error setHost(const std::string& host);
  utils::Error setPort(const std::string& port);
  utils::Error status();

  const config::NatsConfig& natsCfg_;
  const settings::Config& settings_;
};

// The nats_server command: `flags_set` is the number of its flags given on the command line
// (whatever their values). None shows the help; more than one shows the help and fails with
// "only a single command flag can be used"; one loads settings.yaml and runs Handle.
utils::Error NatsServerCommand(const config::NatsConfig& natsCfg, int flags_set,
                               const std::function<void()>& show_help);

// The checks of --host and --port.
bool IsValidHost(const std::string& host);
bool IsValidPort(const std::string& port, unsigned* value);

}  // namespace controller
