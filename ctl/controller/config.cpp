#include "controller/config.h"

namespace config {
CmdLine& ProcessCmdLine() {
  static CmdLine* cmd = new CmdLine();  // process-wide, never destroyed
  return *cmd;
}
}  // namespace config
