#pragma once
// Plain NATS peers for tests, on their own connections: a subscriber that collects payloads
// and a responder that answers requests.
#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class NatsSubscriber {
 public:
  // Connects, subscribes and flushes, so messages published after this returns arrive.
  NatsSubscriber(const std::string& url, const std::string& subject);
  ~NatsSubscriber();
  NatsSubscriber(const NatsSubscriber&) = delete;
  NatsSubscriber& operator=(const NatsSubscriber&) = delete;

  bool ok() const { return sub_ != nullptr; }
  // The next payload, or none when nothing came within the time-out.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // The subject and reply subject of the last message Next returned.
  const std::string& last_subject() const { return last_subject_; }
  const std::string& last_reply() const { return last_reply_; }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::string last_subject_;
  std::string last_reply_;
};

class NatsResponder {
 public:
  // Answers each request on `subject` with what `answer` returns for its payload; none sends
  // no reply at all.
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;
  NatsResponder(const std::string& url, const std::string& subject, Answer answer);
  ~NatsResponder();
  NatsResponder(const NatsResponder&) = delete;
  NatsResponder& operator=(const NatsResponder&) = delete;

  bool ok() const { return sub_ != nullptr; }

 private:
  static void OnMsg(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  Answer answer_;
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

// Publishes one payload on its own short-lived connection (flushed before it returns).
bool NatsPublish(const std::string& url, const std::string& subject, const std::string& payload);

}  // namespace testsupport
