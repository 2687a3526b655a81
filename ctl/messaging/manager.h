#pragma once
// Event manager: subscribes handlers to subjects on a NatsClient's connection and publishes
// spk messages. Each subscription is delivered on its own thread: the messages of one
// subscription reach its handler one at a time in arrival order, while handlers of different
// subscriptions run at the same time.
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "messaging/client.h"
#include "spk/message.h"
#include "utils/error.h"

namespace messaging {

// What a handler gets: the received message, valid for the duration of the call.
class Data {
 public:
  virtual ~Data() = default;
  // The reply subject (empty when the sender expects no reply).
  virtual std::string ReplyTopic() const = 0;
  virtual std::string Subject() const = 0;
  // Decodes the payload as an spk MessagePack message.
  virtual utils::Error Unmarshal(spk::Message& value) const = 0;
  virtual utils::Error Unmarshal(spk::UntypedMessage& value) const = 0;
  // Decodes the payload as a protobuf message, replacing its content.
  virtual utils::Error UnmarshalProto(google::protobuf::MessageLite& message) const = 0;
};

// A handler's error is logged ("Subscription handling error: %s"); the subscription stays.
using Handler = std::function<utils::Error(Data&)>;

class Manager {
 public:
  virtual ~Manager() = default;
  // Encodes `value` with the spk encoding and publishes it with no reply subject.
  virtual utils::Error Publish(const std::string& subject, const spk::Message& value) = 0;
  // An asynchronous subscription (no queue group) that lasts until the connection closes.
  virtual utils::Error Subscribe(const std::string& subject, Handler handler) = 0;
};

struct NewManagerResult {
  std::unique_ptr<Manager> manager;
  utils::Error err;
};
// The manager keeps a reference to the client, so the client must outlive the manager.
NewManagerResult NewManager(NatsClient& client);

}  // namespace messaging
