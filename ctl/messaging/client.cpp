/*
 * Carries protobuf messages over one owned NATS connection. Request and RequestWithTimeout encode
 * a message, wait for one reply and decode it; Send publishes without awaiting anything.
 * Subscriptions made by the event manager are recorded through AddSubscription and live until the
 * destructor. The destructor closes the connection first, then frees the subscriptions, the
 * connection and the record, in that order. NewNatsClient builds the connection options and
 * connects once.
 */
#include "messaging/client.h"

#include <mutex>
#include <string_view>

#include "log/log.h"
#include "messaging/client_internal.h"
#include "spk/nats_status.h"

namespace messaging {

namespace {

utils::Error Encode(const google::protobuf::MessageLite& message, std::string* out) {
  if (!message.SerializeToString(out)) {
    return utils::Error::Format("proto: cannot encode %s", message.GetTypeName().c_str());
  }
  return {};
}

}  // namespace

// Subject_Name gives an empty name for a value it does not know, so such a value, say 42, becomes
// the subject "42".
std::string SubjectName(requests::Subject subject) {
  const std::string& name = requests::Subject_Name(subject);
  if (!name.empty()) return name;
  return std::to_string(static_cast<int>(subject));
}

NatsClient::NatsClient(std::string url, natsConnection* connection)
    : ServiceURL(std::move(url)), Connection(connection), subs_(new Subscriptions) {}

NatsClient::~NatsClient() {
  Close();
  // The delivery threads have ended with the close; their handlers are freed by their
  // completion callbacks.
  for (natsSubscription* sub : subs_->list) natsSubscription_Destroy(sub);
  natsConnection_Destroy(Connection);
  delete subs_;
}

void NatsClient::Close() {
  // Returns at once when there is no connection or it is already closed, so Close may run more
  // than once, as it does again in the destructor.
  if (Connection == nullptr || natsConnection_IsClosed(Connection)) return;
  // Published data still buffered must reach the server before the connection goes.
  if (natsConnection_Status(Connection) == NATS_CONN_STATUS_CONNECTED) {
    (void)natsConnection_FlushTimeout(Connection, 2000);
  }
  natsConnection_Close(Connection);
}

utils::Error NatsClient::Request(const std::string& subject, const google::protobuf::MessageLite& request,
                                 google::protobuf::MessageLite& response) {
  return RequestWithTimeout(subject, request, response, kRequestTimeout);
}

utils::Error NatsClient::RequestWithTimeout(const std::string& subject, const google::protobuf::MessageLite& request,
                                            google::protobuf::MessageLite& response,
                                            std::chrono::milliseconds timeout) {
  std::string payload;
  if (utils::Error err = Encode(request, &payload)) return err;

  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, Connection, subject.c_str(), payload.data(),
                                              static_cast<int>(payload.size()), static_cast<int64_t>(timeout.count()));
  // On failure no reply was handed over, so there is nothing to free.
  if (s != NATS_OK) return spk::NatsError(s);

  // data points into reply, so the decode and the error log must both come before natsMsg_Destroy.
  const std::string_view data = Payload(reply);
  utils::Error err = DecodeProto(data, response);
  if (err) {
    logx::Write(logx::Level::Error, "Failed to unpack response message: " + utils::EscapeControls(std::string(data)));
  }
  natsMsg_Destroy(reply);
  return err;
}

utils::Error NatsClient::Send(const std::string& subject, const google::protobuf::MessageLite& message) {
  std::string payload;
  if (utils::Error err = Encode(message, &payload)) return err;
  const natsStatus s =
      natsConnection_Publish(Connection, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
  if (s != NATS_OK) {
    utils::Error err = spk::NatsError(s);
    logx::Error("Failed to send request: %s", err.text().c_str());
    return err;
  }
  return {};
}

void NatsClient::AddSubscription(natsSubscription* sub) {
  std::lock_guard<std::mutex> lock(subs_->mu);
  subs_->list.push_back(sub);
}

NewClientResult NewNatsClient(const std::string& url) {
  natsOptions* opts = nullptr;
  // Each step runs only while the previous ones succeeded, so s holds the first failing status;
  // the options are freed on every path.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, kMaxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWait.count());
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return {nullptr, spk::NatsError(s)};
  return {std::make_unique<NatsClient>(url, nc), {}};
}

}  // namespace messaging
