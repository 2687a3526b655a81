#pragma once

// The spk message header shared by the engine and the spk layer: every spk message opens
// with a type number and a name ("msgType", "msgName" in its MessagePack form).

#include <cstdint>
#include <iosfwd>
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

// A reply of the spk layer: a message followed by an error text (empty: no error).
struct Response : Message {
  std::string error;
};

// Text forms, written by the spk layer: a message as "{<type> <name>}"; a response without an
// error text as its message, with one as "{" + the message + "error: " + the text + "}".
KNARVEL_SPK_API std::ostream& operator<<(std::ostream& os, const Message& message);
KNARVEL_SPK_API std::ostream& operator<<(std::ostream& os, const Response& response);

}  // namespace spk
