// knarvel-ctl: starts, stops and manages runtime tuning sessions of knarvel-runtime.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/version.h"
#include "log/log.h"
#include "utils/paths.h"

int main(int argc, char** argv) {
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
