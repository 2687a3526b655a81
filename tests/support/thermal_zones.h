#pragma once
// Thermal zones for a program under test. This machine has none, and the real /sys is never
// written: the program runs in a private mount namespace (unshare -r, so it works without root
// too) with a tmpfs over /sys/class/thermal that holds exactly the zones a test describes.
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ThermalZone {
  unsigned number;
  std::string type;                 // content of the type file, byte for byte
  std::optional<std::string> temp;  // content of the temp file; none: no temp file
};

// Whether private mount namespaces with a tmpfs over /sys/class/thermal can be made here.
bool ThermalNamespacesAvailable();

// The argument vector that runs `command` (a program and its arguments) with `zones` under
// /sys/class/thermal, in the namespaces of `unshare_flags` (a user and a mount namespace by
// default; "-rmn" adds a network namespace of its own). Exit status 125 means the zones could
// not be laid out.
std::vector<std::string> WithThermalZones(const std::vector<ThermalZone>& zones,
                                          const std::vector<std::string>& command,
                                          const std::string& unshare_flags = "-rm");

// Runs this program again among `zones`, with `variable` set in its environment so that the
// second run knows where it is and does not repeat this. Returns (with `variable` unset) only
// when that cannot be done: no namespace here, or the program cannot be started again; the
// caller then goes on as it is.
void RerunAmongThermalZones(int argc, char** argv, const char* variable, const std::vector<ThermalZone>& zones);

}  // namespace testsupport
