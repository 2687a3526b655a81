#pragma once

// The spk message header shared by the engine and the spk layer: every spk message opens
// with a type number and a name ("msgType", "msgName" in its MessagePack form).

#include <cstdint>
#include <string>

#include "sdk/visibility.h"

namespace spk {

struct Message {
  int32_t msgType = 0;
  std::string msgName;
};

// The liveness message: type 2, "Live Notification". Its constructor belongs to the engine.
struct KNARVEL_ENGINE_API LiveMessage : Message {
  LiveMessage();
};

}  // namespace spk
