#pragma once
// Shared by the client and the event manager: the client's record of the subscriptions made
// on its connection, and reading a received message's payload.
#include <nats/nats.h>

#include <mutex>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "messaging/client.h"

namespace messaging {

struct NatsClient::Subscriptions {
  std::mutex mu;
  std::vector<natsSubscription*> list;
};

// The message's payload (empty when it has none).
inline std::string_view Payload(natsMsg* msg) {
  const char* d = natsMsg_GetData(msg);
  const int n = natsMsg_GetDataLength(msg);
  if (d == nullptr || n <= 0) return {};
  return {d, static_cast<std::size_t>(n)};
}

// Decodes a protobuf payload into `message`, replacing its content.
inline utils::Error DecodeProto(std::string_view payload, google::protobuf::MessageLite& message) {
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return utils::Error(kProtoDecodeError);
  }
  return {};
}

}  // namespace messaging
