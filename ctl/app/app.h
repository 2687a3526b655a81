#pragma once
#include <memory>
#include <string>

#include "app/cli.h"
#include "controller/config.h"
#include "web/config.h"

namespace app {

// The records the commands fill; they live as long as the application.
struct Records {
  config::NatsConfig nats;
  config::RestConfig login_rest, logout_rest, run_rest, stop_rest;
};

// Builds the controller's application: name, usage, version and the five commands.
// `program` is argv[0]; `cmd` is the run/stop commands' CmdLine.
std::unique_ptr<cli::App> NewApp(const std::string& program, config::CmdLine& cmd, Records& records);

// "build time: <modification time of the program file>" (now when it cannot be read).
std::string BuildTimeUsage();

}  // namespace app
