// knarvel-ctl: starts, stops and manages runtime tuning sessions of knarvel-runtime.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "log/log.h"
#include "utils/paths.h"
#include "utils/version.h"

int main(int argc, char** argv) {
  // A peer that resets a connection (a web service) must give its error, not end the
  // controller silently: every command behaves as run and stop already do, where the NATS
  // library turns SIGPIPE off. Children are started with default dispositions.
  std::signal(SIGPIPE, SIG_IGN);
  logx::LogSetup(logx::DebugForBuildType(version::BuildType()));
  utils::SetProduct("runtime");
  version::Init();

  app::Records* records = new app::Records();  // lives until the process ends
  std::vector<std::string> args(argv, argv + argc);
  auto application = app::NewApp(args.empty() ? "knarvel-ctl" : args[0], config::ProcessCmdLine(), *records);
  cli::RunResult result = application->Run(args);
  int status = 0;
  if (result.exit_code >= 0) {
    status = result.exit_code;  // the message is already printed
  } else if (result.err) {
    logx::Error("knarvel-ctl stopped:%s", result.err.text().c_str());
    status = 1;
  }
  logx::Flush();
  std::exit(status);
}
