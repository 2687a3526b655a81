#pragma once

// The request server of the spk layer: answers NATS requests through one handler per subject,
// on a connection of its own, and publishes each reply over the process's connection
// (spk::send), so replies need spk::init(). A handler that throws RuntimeErrorException gets
// the requests schema's ErrorResponseMessage as its reply (request_type ERROR, error_text the
// exception's text); any other exception goes to the engine's TaskQueue::signal, unanswered.
//
// Handlers run on the client library's delivery threads: handlers of different subjects may
// run at the same time, one subject's requests arrive in order. The handler maps are guarded,
// and a handler is stored before its subscription can deliver. The destructor returns only
// after the last running handler has returned; it must not be called from a handler.

#include <nats/nats.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sdk/visibility.h"
#include "tavrell/spk.h"

namespace spk {

class KNARVEL_SPK_API NATSSubscriber {
 public:
  // Takes the request's bytes, returns the reply's bytes.
  using Handler = std::function<Bytes(Bytes&&)>;

  // Connects its own connection to url. Failure: error log and RuntimeErrorException, both
  // "NATSSubscriber: NATS server is unavailable".
  explicit NATSSubscriber(const std::string& url);
  ~NATSSubscriber();
  NATSSubscriber(const NATSSubscriber&) = delete;
  NATSSubscriber& operator=(const NATSSubscriber&) = delete;

  // Subscribes subject with handler. On failure logs "NATS server is unavailable" at debug
  // level and stores nothing.
  void subscribe(const std::string& subject, Handler handler);

  // The handler stored for subscription. None: error log and RuntimeErrorException, both
  // "NATS Subscriber: no matching handler for \"<subject>\"".
  Handler resolve_handler(const std::string& subject, natsSubscription* subscription) const;

  // Answers one request (the callback of every subscription); takes the message.
  void handle_subscription(natsSubscription* subscription, natsMsg* message);

 private:
  static void on_message(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
  static void on_complete(void* closure);
  // Publishes bytes on the request's reply subject; a reply that cannot go out is logged.
  void reply(const std::string& subject, const std::string& reply_subject, const Bytes& bytes) const;

  natsConnection* m_connection = nullptr;
  mutable std::shared_mutex m_lock;  // guards the two maps
  std::unordered_map<std::string, natsSubscription*> m_subscriptions;
  std::unordered_map<natsSubscription*, Handler> m_handlers;
  // Subscriptions whose last delivery has not ended yet; the destructor waits for 0.
  std::mutex m_open_lock;
  std::condition_variable m_closed;
  size_t m_open = 0;
};

}  // namespace spk
