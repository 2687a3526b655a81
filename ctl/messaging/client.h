#pragma once
// Request client: protobuf messages of the requests schema over NATS, as a request that waits
// for one reply (with a time-out) or as a one-way publish.
#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "requests.pb.h"
#include "utils/error.h"

namespace messaging {

// Request time-out of Request.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// Reconnection after an established connection is lost.
inline constexpr int kMaxReconnect = 120;
inline constexpr std::chrono::milliseconds kReconnectWait{2000};

class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  // RequestWithTimeout with 10 s.
  virtual utils::Error Request(const std::string& subject, const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite& response) = 0;
  // Encodes `request`, sends it as a NATS request and decodes the reply into `response`
  // (replacing its content). NATS failures come back with the client's texts ("nats: timeout",
  // "nats: no responders available for request", "nats: connection closed", ...); a reply that
  // does not decode is logged with its payload and its decoding error returned.
  virtual utils::Error RequestWithTimeout(const std::string& subject, const google::protobuf::MessageLite& request,
                                          google::protobuf::MessageLite& response,
                                          std::chrono::milliseconds timeout) = 0;
  // Encodes `message` and publishes it with no reply subject. A failed publish is logged
  // ("Failed to send request: %s") and returned, so that a caller never reports a send that
  // did not happen. Delivery to a subscriber is not awaited.
  virtual utils::Error Send(const std::string& subject, const google::protobuf::MessageLite& message) = 0;
};

class NatsClient : public Client {
 public:
  NatsClient(std::string url, natsConnection* connection);
  ~NatsClient() override;
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  void Close() override;
  utils::Error Request(const std::string& subject, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite& response) override;
  utils::Error RequestWithTimeout(const std::string& subject, const google::protobuf::MessageLite& request,
                                  google::protobuf::MessageLite& response, std::chrono::milliseconds timeout) override;
  utils::Error Send(const std::string& subject, const google::protobuf::MessageLite& message) override;

  const std::string ServiceURL;
  // Owned; closed by Close, freed with the client.
  natsConnection* const Connection;

 private:
  friend class EventManager;
  struct Subscriptions;
  // Subscriptions last until the connection closes; the client frees them.
  void AddSubscription(natsSubscription* sub);
  Subscriptions* subs_;
};

struct NewClientResult {
  std::unique_ptr<NatsClient> client;
  utils::Error err;
};
// Connects once (no retries for the first attempt) with at most 120 reconnect attempts 2 s
// apart after a lost connection. The connection error is returned unchanged ("nats: no
// servers available for connection" when nothing listens); nothing is logged.
NewClientResult NewNatsClient(const std::string& url);

// The NATS subject of a request kind: the name of its Subject value ("IS_RUNNING"), or its
// decimal number when the value has no name.
std::string SubjectName(requests::Subject subject);

// The decoding error text of a protobuf payload that does not parse.
inline constexpr const char* kProtoDecodeError = "proto: cannot parse invalid wire-format data";

}  // namespace messaging
