#pragma once
// Records the command line fills for the controller: the run/stop command's CmdLine and the
// nats_server command's NatsConfig.
#include <string>
#include <vector>

namespace config {

// Filled by the run command's flags; the stop command uses the same (empty) instance.
struct CmdLine {
  std::vector<std::string> Knobs;  // knobs files in command-line order
  bool Reset = false;
  std::string SessionId;  // filled with a random id by the run chain when empty
  std::string Settings;   // only passed on to the engine
  std::string Mode;       // "tune" when the run command is given no --mode
  std::string HttpPort;
};

// The process-wide instance shared by the run and stop commands.
CmdLine& ProcessCmdLine();

struct NatsConfig {
  bool Start = false;
  bool Killall = false;
  bool Kill = false;
  bool Status = false;
  bool Reset = false;
  std::string Host;
  std::string Port;
  int FlagsSet = 0;  // how many of the flags above were given, whatever their values
};

}  // namespace config
