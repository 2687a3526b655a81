#include "messaging/manager.h"

#include "log/log.h"
#include "messaging/client_internal.h"
#include "spk/nats_status.h"

namespace messaging {

namespace {

class EventData : public Data {
 public:
  explicit EventData(natsMsg* msg) : msg_(msg) {}

  std::string ReplyTopic() const override {
    const char* r = natsMsg_GetReply(msg_);
    return r == nullptr ? std::string() : std::string(r);
  }
  std::string Subject() const override {
    const char* s = natsMsg_GetSubject(msg_);
    return s == nullptr ? std::string() : std::string(s);
  }
  utils::Error Unmarshal(spk::Message& value) const override { return spk::UnpackMessage(Payload(msg_), value); }
  utils::Error Unmarshal(spk::UntypedMessage& value) const override { return spk::UnpackMessage(Payload(msg_), value); }
  utils::Error UnmarshalProto(google::protobuf::MessageLite& message) const override {
    return DecodeProto(Payload(msg_), message);
  }

 private:
  natsMsg* msg_;
};

// What a subscription's delivery thread needs; freed when the subscription completes.
struct Delivery {
  Handler handler;
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* d = static_cast<Delivery*>(closure);
  {
    EventData data(msg);
    utils::Error err = d->handler(data);
    if (err) logx::Error("Subscription handling error: %s", err.text().c_str());
  }
  natsMsg_Destroy(msg);
}

void OnComplete(void* closure) { delete static_cast<Delivery*>(closure); }

}  // namespace

class EventManager : public Manager {
 public:
  explicit EventManager(NatsClient& client) : client_(client) {}

  utils::Error Publish(const std::string& subject, const spk::Message& value) override {
    spk::PackResult packed = spk::PackMessage(value);
    if (packed.err) return packed.err;
    return spk::NatsError(natsConnection_Publish(client_.Connection, subject.c_str(), packed.bytes.data(),
                                                 static_cast<int>(packed.bytes.size())));
  }

  utils::Error Subscribe(const std::string& subject, Handler handler) override {
    auto* d = new Delivery{std::move(handler)};
    natsSubscription* sub = nullptr;
    // Each subscription gets its own delivery thread (the library's default), so a handler
    // that blocks holds up only its own subject.
    natsStatus s = natsConnection_Subscribe(&sub, client_.Connection, subject.c_str(), OnMessage, d);
    if (s != NATS_OK) {
      delete d;
      return spk::NatsError(s);
    }
    s = natsSubscription_SetOnCompleteCB(sub, OnComplete, d);
    if (s != NATS_OK) {
      // Cannot happen for a fresh subscription with its own thread; keep the closure alive
      // rather than risk freeing it under a running handler.
      logx::Debug("subscription on %s: no completion callback", subject.c_str());
    }
    client_.AddSubscription(sub);
    return {};
  }

 private:
  NatsClient& client_;
};

NewManagerResult NewManager(NatsClient& client) { return {std::make_unique<EventManager>(client), {}}; }

}  // namespace messaging
