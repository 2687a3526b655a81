// Protobuf replies and events from the engine, decoded the way the controller decodes them.
// The first byte chooses the message type, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "events.pb.h"
#include "fuzz_input.h"
#include "messaging/client_internal.h"
#include "requests.pb.h"

namespace {

std::unique_ptr<google::protobuf::MessageLite> MessageOfKind(uint8_t kind) {
  switch (kind % 7) {
    case 0: return std::make_unique<requests::IsRunningCmdResponseMessage>();
    case 1: return std::make_unique<requests::MetadataResponseMessage>();
    case 2: return std::make_unique<requests::SessionIdResponseMessage>();
    case 3: return std::make_unique<events::LogEvent>();
    case 4: return std::make_unique<events::ReadyEvent>();
    case 5: return std::make_unique<events::ExitEvent>();
    default: return std::make_unique<requests::StatusResponseMessage>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::unique_ptr<google::protobuf::MessageLite> message = MessageOfKind(data[0]);
  const std::string_view payload = fuzzinput::Text(data + 1, size - 1);
  if (!messaging::DecodeProto(payload, *message)) {
    // A decoded message encodes again (the controller logs and relays what it read).
    std::string again;
    (void)message->SerializeToString(&again);
  }
  return 0;
}
