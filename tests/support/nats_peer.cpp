/*
 * Gives tests NATS peers on their own connections: NatsSubscriber pulls messages synchronously
 * through Next, NatsResponder answers requests from a library callback, and NatsPublish sends one
 * message and disconnects. A constructor leaves ok() false when connecting, subscribing or the
 * first flush fails.
 */
#include "support/nats_peer.h"

namespace testsupport {

namespace {

// Copies the data by its length, so payloads holding zero bytes survive; a message without data
// gives an empty string.
std::string PayloadOf(natsMsg* msg) {
  const char* data = natsMsg_GetData(msg);
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
}

}  // namespace

NatsSubscriber::NatsSubscriber(const std::string& url, const std::string& subject) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
    nc_ = nullptr;
    return;
  }
  // The flush waits up to 5000 ms for the server to confirm the subscription; on failure the
  // connection stays open until the destructor.
  if (natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK ||
      natsConnection_FlushTimeout(nc_, 5000) != NATS_OK) {
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
}

NatsSubscriber::~NatsSubscriber() {
  natsSubscription_Destroy(sub_);
  natsConnection_Destroy(nc_);
}

std::optional<std::string> NatsSubscriber::Next(std::chrono::milliseconds timeout) {
  if (sub_ == nullptr) return std::nullopt;
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub_, timeout.count()) != NATS_OK) return std::nullopt;
  std::string payload = PayloadOf(msg);
  // Subject and reply are copied here because they belong to the message destroyed two lines down.
  last_subject_ = natsMsg_GetSubject(msg);
  last_reply_ = natsMsg_GetReply(msg) == nullptr ? "" : natsMsg_GetReply(msg);
  natsMsg_Destroy(msg);
  return payload;
}

NatsResponder::NatsResponder(const std::string& url, const std::string& subject, Answer answer)
    : answer_(std::move(answer)) {
  // Replies leave at once instead of waiting for the library's flusher.
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    nc_ = nullptr;
    return;
  }
  if (natsConnection_Subscribe(&sub_, nc_, subject.c_str(), OnMsg, this) != NATS_OK ||
      natsConnection_FlushTimeout(nc_, 5000) != NATS_OK) {
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
}

NatsResponder::~NatsResponder() {
  if (sub_ != nullptr) {
    // Let a reply in progress finish so that `answer_` is not used after it is gone.
    if (natsSubscription_Drain(sub_) == NATS_OK) natsSubscription_WaitForDrainCompletion(sub_, 5000);
  }
  natsConnection_Close(nc_);
  natsSubscription_Destroy(sub_);
  natsConnection_Destroy(nc_);
}

// Runs on the library's delivery thread with `closure` set to the responder, and destroys the
// message whether or not a reply goes out.
void NatsResponder::OnMsg(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NatsResponder*>(closure);
  const std::optional<std::string> reply = self->answer_(PayloadOf(msg));
  // A plain publish with no reply subject gets no answer even when answer_ returns text.
  if (reply && natsMsg_GetReply(msg) != nullptr) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), reply->data(), static_cast<int>(reply->size()));
  }
  natsMsg_Destroy(msg);
}

bool NatsPublish(const std::string& url, const std::string& subject, const std::string& payload) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
  // The flush makes the message reach the server before the connection is destroyed; ok is false
  // if the publish or the flush fails.
  const bool ok =
      natsConnection_Publish(nc, subject.c_str(), payload.data(), static_cast<int>(payload.size())) == NATS_OK &&
      natsConnection_FlushTimeout(nc, 5000) == NATS_OK;
  natsConnection_Destroy(nc);
  return ok;
}

}  // namespace testsupport
