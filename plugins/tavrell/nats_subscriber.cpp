#include "tavrell/nats_subscriber.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "sdk/engine.h"

// The schema classes are the process's (the engine services carry them once per process): the
// plug-in references them, it does not define them.
#pragma GCC visibility push(default)
#include "requests.pb.h"
#pragma GCC visibility pop

namespace spk {
namespace {

constexpr int64_t kFlushTimeoutMs = 5000;

// The protobuf bytes of an ErrorResponseMessage: request_type ERROR and text as error_text.
Bytes error_response(const std::string& text) {
  requests::ErrorResponseMessage error;
  error.mutable_base()->set_request_type(requests::ERROR);
  error.mutable_base()->set_error_text(text);
  Bytes bytes(error.ByteSizeLong());
  error.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace

NATSSubscriber::NATSSubscriber(const std::string& url) : m_connection(connect(url)) {
  if (m_connection == nullptr) {
    const std::string text = "NATSSubscriber: NATS server is unavailable";
    logger->error(text);
    throw RuntimeErrorException(text);
  }
}

NATSSubscriber::~NATSSubscriber() {
  std::vector<natsSubscription*> subscriptions;
  {
    std::unique_lock lock(m_lock);
    for (const auto& entry : m_handlers) subscriptions.push_back(entry.first);
  }
  // Closing ends every subscription; each reports its end once its last handler has returned.
  natsConnection_Close(m_connection);
  {
    std::unique_lock lock(m_open_lock);
    m_closed.wait(lock, [this] { return m_open == 0; });
  }
  for (natsSubscription* subscription : subscriptions) natsSubscription_Destroy(subscription);
  natsConnection_Destroy(m_connection);
}

void NATSSubscriber::subscribe(const std::string& subject, Handler handler) {
  // Held across the subscription, so a request that arrives at once waits for its handler.
  std::unique_lock lock(m_lock);
  natsSubscription* subscription = nullptr;
  if (natsConnection_Subscribe(&subscription, m_connection, subject.c_str(), &NATSSubscriber::on_message, this) !=
      NATS_OK) {
    logger->debug("NATS server is unavailable");
    return;
  }
  if (natsSubscription_SetOnCompleteCB(subscription, &NATSSubscriber::on_complete, this) == NATS_OK) {
    std::lock_guard open(m_open_lock);
    ++m_open;
  }
  m_subscriptions[subject] = subscription;
  m_handlers[subscription] = std::move(handler);
  // Once this returns the server knows the subscription: a request sent afterwards (for
  // instance after the engine announced it is ready) finds its responder.
  natsConnection_FlushTimeout(m_connection, kFlushTimeoutMs);
}

NATSSubscriber::Handler NATSSubscriber::resolve_handler(const std::string& subject,
                                                        natsSubscription* subscription) const {
  {
    std::shared_lock lock(m_lock);
    auto found = m_handlers.find(subscription);
    if (found != m_handlers.end()) return found->second;
  }
  const std::string text = "NATS Subscriber: no matching handler for \"" + subject + "\"";
  logger->error(text);
  throw RuntimeErrorException(text);
}

void NATSSubscriber::handle_subscription(natsSubscription* subscription, natsMsg* message) {
  const char* subject_text = natsMsg_GetSubject(message);
  const char* reply_text = natsMsg_GetReply(message);
  const std::string subject = subject_text != nullptr ? subject_text : "";
  const std::string reply_subject = reply_text != nullptr ? reply_text : "";
  Bytes request;
  const int length = natsMsg_GetDataLength(message);
  to_raw_msg(request, natsMsg_GetData(message), length > 0 ? static_cast<size_t>(length) : 0);
  natsMsg_Destroy(message);

  try {
    std::optional<Bytes> response;
    try {
      Handler handler = resolve_handler(subject, subscription);
      response = handler(std::move(request));
    } catch (const RuntimeErrorException& e) {
      logger->error("NATSSubscriber: Error: {}", e);
      response = error_response(e.what());
    }
    reply(subject, reply_subject, *response);
  } catch (...) {
    g_taskQueue.signal(std::current_exception(), "NATSSubscriber::handle_subscription");
  }
}

void NATSSubscriber::reply(const std::string& subject, const std::string& reply_subject, const Bytes& bytes) const {
  // A one-way request (a publish without reply subject) has run its handler; nobody waits.
  if (reply_subject.empty()) {
    logger->debug("NATSSubscriber: request on \"{}\" has no reply subject; no reply is sent", subject);
    return;
  }
  if (!is_nats_available()) {
    logger->error("NATSSubscriber: reply to \"{}\" lost: the process's spk connection is not open (spk::init)",
                  subject);
    return;
  }
  if (!send(bytes, reply_subject)) logger->error("NATSSubscriber: reply to \"{}\" could not be published", subject);
}

void NATSSubscriber::on_message(natsConnection*, natsSubscription* subscription, natsMsg* message, void* closure) {
  static_cast<NATSSubscriber*>(closure)->handle_subscription(subscription, message);
}

void NATSSubscriber::on_complete(void* closure) {
  auto* self = static_cast<NATSSubscriber*>(closure);
  std::lock_guard lock(self->m_open_lock);
  if (--self->m_open == 0) self->m_closed.notify_all();
}

}  // namespace spk
