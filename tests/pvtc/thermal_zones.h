// Thermal zones for a program under test. This machine has none, and the real /sys is never
// written: the program runs in a private mount namespace (unshare -rm, so it works without root
// too) with a tmpfs over /sys/class/thermal that holds exactly the zones a test describes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pvtctest {

struct ThermalZone {
    unsigned number;
    std::string type;                 // content of the type file, byte for byte
    std::optional<std::string> temp;  // content of the temp file; none: no temp file
};

// Whether private mount namespaces with a tmpfs over /sys/class/thermal can be made here.
bool ThermalNamespacesAvailable();

// The argument vector that runs `command` (a path and its arguments) with `zones` under
// /sys/class/thermal. Exit status 125 means the zones could not be laid out.
std::vector<std::string> WithThermalZones(const std::vector<ThermalZone> &zones,
                                          const std::vector<std::string> &command);

}  // namespace pvtctest
