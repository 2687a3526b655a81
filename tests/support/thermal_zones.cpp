/*
 * Builds command lines that run a program under unshare with a fresh tmpfs on /sys/class/thermal
 * filled with the given zones, and can re-execute the current test binary that way. The shell
 * script reads (directory, file, content) triples up to "--", then execs the rest.
 */
#include "support/thermal_zones.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/run_program.h"

namespace testsupport {

namespace {

// Mounts the tmpfs, writes each (zone directory, file, content) triple, then runs the command.
const char* const kLayOutAndRun =
    "mount -t tmpfs thermal /sys/class/thermal || exit 125\n"
    "while [ \"$1\" != -- ]; do\n"
    "  mkdir -p \"/sys/class/thermal/$1\" && printf %s \"$3\" > \"/sys/class/thermal/$1/$2\" || exit 125\n"
    "  shift 3\n"
    "done\n"
    "shift\n"
    "exec \"$@\"\n";

}  // namespace

std::vector<std::string> WithThermalZones(const std::vector<ThermalZone>& zones,
                                          const std::vector<std::string>& command, const std::string& unshare_flags) {
  std::vector<std::string> argv = {"unshare", unshare_flags, "/bin/sh", "-c", kLayOutAndRun, "sh"};
  for (const ThermalZone& z : zones) {
    const std::string dir = "thermal_zone" + std::to_string(z.number);
    // A zone with number 2, type "cpu" and temp "42000" adds thermal_zone2 type cpu thermal_zone2
    // temp 42000; without a temp only the type triple is added.
    argv.insert(argv.end(), {dir, "type", z.type});
    if (z.temp) argv.insert(argv.end(), {dir, "temp", *z.temp});
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool ThermalNamespacesAvailable() {
  // Probed once per process with no zones and /bin/true; a failing unshare or mount gives a
  // nonzero status.
  static const bool available = RunProgram(WithThermalZones({}, {"/bin/true"})).status == 0;
  return available;
}

void RerunAmongThermalZones(int argc, char** argv, const char* variable, const std::vector<ThermalZone>& zones) {
  if (getenv(variable) != nullptr || !ThermalNamespacesAvailable()) return;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<std::string> command = {self};
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  const std::vector<std::string> args = WithThermalZones(zones, command);
  std::vector<char*> exec_args;
  for (const std::string& a : args) exec_args.push_back(const_cast<char*>(a.c_str()));
  exec_args.push_back(nullptr);
  // The variable is set before exec so the rerun child returns early instead of looping; execvp
  // returns only on failure, after which the variable is cleared and the caller carries on here.
  setenv(variable, "1", 1);
  execvp(exec_args[0], exec_args.data());
  unsetenv(variable);
}

}  // namespace testsupport
