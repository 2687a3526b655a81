#pragma once

// Named channels of the spk layer. A channel's name is its NATS subject. Its receive side is a
// ring fed by a subscription on that subject; its send side is a ring emptied by a forwarding
// thread that publishes each message on that subject. The registry of names is one per process
// (see spk.h) and entries are never removed.

#include <nats/nats.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/visibility.h"
#include "tavrell/spk.h"

namespace spk {

template <typename T>
struct ChannelInfo;

// The abstract channel. rcv blocks until a message is available and copies it into
// destination; snd blocks until the message is accepted.
template <typename T>
class KNARVEL_SPK_API Channel {
 public:
  virtual ~Channel();
  virtual void rcv(T& destination) = 0;
  virtual void snd(const T& message) = 0;

  // Registers name with a channel of its own (unbuffered for capacity 0, else a ring of that
  // capacity) and returns that channel; an empty pointer when name is registered already.
  static std::shared_ptr<Channel> create(const std::string& name, unsigned capacity);
  // The receive ring of name (5 messages), made and subscribed by the first call; an empty
  // pointer for a name that is not registered.
  static std::shared_ptr<Channel> get_rcv_channel(const std::string& name);
  // The send ring of name (5 messages), made with its forwarding thread by the first call; an
  // empty pointer for a name that is not registered.
  static std::shared_ptr<Channel> get_snd_channel(const std::string& name);

  // The NATS callback of every receive subscription: hands the message to the receive ring of
  // its subject, without ever waiting (see ReceiveChannel).
  static void handle_recv(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
  // The body of a forwarding thread: publishes what the channel delivers on the subject name,
  // until the channel delivers m_stop_msg.
  static void handle_snd(std::string name, std::shared_ptr<Channel> channel);

  // Used by init() and stop(): subscribe every receive ring that has no subscription, and
  // destroy every receive subscription (its connection is closed already).
  static void subscribe_receivers();
  static void drop_subscriptions();

  // The process's registry, guarded by m_channel_lock. Never destroyed: threads of the layer may
  // still use it while the process exits.
  static std::unordered_map<std::string, ChannelInfo<T>>& m_channels;
  static std::mutex m_channel_lock;
  // "0-0-0-0-0-": a send ring that delivers exactly these bytes ends its forwarding thread.
  static const T& m_stop_msg;
};

// A counting semaphore that blocks without spinning (a waiter sleeps on a condition variable),
// so a receiver waiting for messages costs nothing while the process is busy elsewhere.
class KNARVEL_SPK_API Semaphore {
 public:
  explicit Semaphore(uint32_t count) : m_count(count) {}
  void acquire();
  bool try_acquire();
  void release();

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  uint32_t m_count;
};

// A ring of capacity messages: senders wait only while it is full, receivers while it is empty,
// and messages leave in the order they entered.
template <typename T>
class KNARVEL_SPK_API BufferedChannel : public Channel<T> {
 public:
  explicit BufferedChannel(uint32_t capacity);
  ~BufferedChannel() override;
  void rcv(T& destination) override;
  void snd(const T& message) override;
  // Takes message (moving it) when a slot is free at once; false, message untouched, otherwise.
  bool try_snd(T& message);

 private:
  void put(T&& message);

  uint32_t m_capacity;
  uint32_t m_read = 0;
  uint32_t m_write = 0;
  Semaphore m_filled;
  Semaphore m_free;
  std::mutex m_rcv_lock;
  std::mutex m_snd_lock;
  std::vector<T> m_slots;
};

// The receive side of a name: a ring that NATS feeds through offer(), which never waits, so the
// client library's delivery thread is never held up. What does not fit into the ring waits in a
// backlog, bounded like the client library's own pending queue of a subscription (65536
// messages, 64 MiB); beyond that bound a message is dropped. A run of drops is logged twice: a
// warning at its first drop, and the count of dropped messages once the receiver has caught up
// (the backlog is empty again).
template <typename T>
class KNARVEL_SPK_API ReceiveChannel : public BufferedChannel<T> {
 public:
  static constexpr uint32_t kCapacity = 5;
  static constexpr size_t kMaxBacklogMessages = 65536;
  static constexpr size_t kMaxBacklogBytes = size_t{64} << 20;

  ReceiveChannel();
  ~ReceiveChannel() override;
  // Messages leave in the order they were offered: into the ring when nothing waits in the
  // backlog and a slot is free, else into the backlog. False when the message was dropped.
  bool offer(T message);
  // Takes the oldest message, then moves backlog messages into the freed slots.
  void rcv(T& destination) override;
  // Messages dropped so far.
  size_t dropped() const;

 private:
  mutable std::mutex m_backlog_lock;
  std::deque<T> m_backlog;
  size_t m_backlog_bytes = 0;
  size_t m_dropped = 0;
  bool m_dropping = false;   // a run of drops has begun and the backlog has not emptied since
  size_t m_run_dropped = 0;  // dropped in the current run
};

// A two-party meeting point: the first to arrive waits until the other one arrives.
class KNARVEL_SPK_API SyncPoint {
 public:
  void sync();

 private:
  bool m_waiting = false;
  std::mutex m_lock;
  std::condition_variable m_cond;
};

// A rendezvous: a sender returns only after a receiver has the message; one sender and one
// receiver at a time.
template <typename T>
class KNARVEL_SPK_API UnbufferedChannel : public Channel<T> {
 public:
  UnbufferedChannel();
  ~UnbufferedChannel() override;
  void rcv(T& destination) override;
  void snd(const T& message) override;

 private:
  T* m_destination = nullptr;
  std::mutex m_rcv_lock;
  std::mutex m_snd_lock;
  SyncPoint m_before_copy;
  SyncPoint m_after_copy;
};

// One registry entry. The send and receive rings are separate from the entry's own channel.
template <typename T>
struct ChannelInfo {
  std::shared_ptr<Channel<T>> channel;
  std::shared_ptr<Channel<T>> snd_channel;
  std::shared_ptr<ReceiveChannel<T>> rcv_channel;
  uint32_t rcv_users = 0;
  bool rcv_started = false;
  uint32_t snd_users = 0;
  bool snd_started = false;
  natsSubscription* subscription = nullptr;  // none while the process is not connected
};

extern template class Channel<Bytes>;
extern template class BufferedChannel<Bytes>;
extern template class ReceiveChannel<Bytes>;
extern template class UnbufferedChannel<Bytes>;

}  // namespace spk
