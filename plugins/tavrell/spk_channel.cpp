/*
 * Keeps the per-process registry of named byte channels and the channel kinds behind it. create()
 * registers a name. get_rcv_channel() attaches a ReceiveChannel that handle_recv feeds from the
 * NATS subscription on that name. get_snd_channel() attaches a BufferedChannel that a detached
 * handle_snd thread drains into spk::send. Every registry access holds m_channel_lock; rings count
 * their slots with two Semaphores, and an unbuffered channel pairs sender and receiver through two
 * SyncPoints.
 */
#include "tavrell/spk_channel.h"

#include <utility>

#include "sdk/engine.h"

namespace spk {

// Static members of a class template are unique per process, like the layer's other state.
template <typename T>
std::unordered_map<std::string, ChannelInfo<T>>& Channel<T>::m_channels =
    *new std::unordered_map<std::string, ChannelInfo<T>>;
template <typename T>
std::mutex Channel<T>::m_channel_lock;
template <typename T>
const T& Channel<T>::m_stop_msg = *new T{'0', '-', '0', '-', '0', '-', '0', '-', '0', '-'};

template <typename T>
Channel<T>::~Channel() = default;

template <typename T>
std::shared_ptr<Channel<T>> Channel<T>::create(const std::string& name, unsigned capacity) {
  // Checking and inserting under one lock means only one of two concurrent creators of a name gets
  // a channel; the other gets an empty pointer.
  std::lock_guard lock(m_channel_lock);
  if (m_channels.count(name) != 0) return {};
  std::shared_ptr<Channel<T>> channel;
  if (capacity == 0) {
    channel = std::make_shared<UnbufferedChannel<T>>();
  } else {
    channel = std::make_shared<BufferedChannel<T>>(capacity);
  }
  // operator[] default-constructs the entry, so both rings start unstarted and without a
  // subscription.
  m_channels[name].channel = channel;
  return channel;
}

template <typename T>
std::shared_ptr<Channel<T>> Channel<T>::get_rcv_channel(const std::string& name) {
  std::lock_guard lock(m_channel_lock);
  auto entry = m_channels.find(name);
  if (entry == m_channels.end()) return {};
  ChannelInfo<T>& info = entry->second;
  ++info.rcv_users;
  if (!info.rcv_started) {
    info.rcv_started = true;
    // The ring is stored before subscribing, and a message that arrives meanwhile waits in
    // handle_recv on m_channel_lock, which this call holds.
    info.rcv_channel = std::make_shared<ReceiveChannel<T>>();
    // Without a connection the ring waits unfed until init() subscribes it.
    spk::subscribe(name, &Channel<T>::handle_recv, info.subscription);
  }
  return info.rcv_channel;
}

template <typename T>
std::shared_ptr<Channel<T>> Channel<T>::get_snd_channel(const std::string& name) {
  std::lock_guard lock(m_channel_lock);
  auto entry = m_channels.find(name);
  if (entry == m_channels.end()) return {};
  ChannelInfo<T>& info = entry->second;
  ++info.snd_users;
  if (!info.snd_started) {
    info.snd_started = true;
    info.snd_channel = std::make_shared<BufferedChannel<T>>(ReceiveChannel<T>::kCapacity);
    // go copies name and the shared pointer, so the forwarding thread keeps the ring alive for as
    // long as it runs.
    go(&Channel<T>::handle_snd, name, info.snd_channel);
  }
  return info.snd_channel;
}

template <typename T>
void Channel<T>::handle_recv(natsConnection*, natsSubscription*, natsMsg* message, void*) {
  const char* subject = natsMsg_GetSubject(message);
  // Copying the pointer under the lock lets offer run after the lock is released, so the registry
  // is not held while the message is copied.
  std::shared_ptr<ReceiveChannel<T>> ring;
  if (subject != nullptr) {
    std::lock_guard lock(m_channel_lock);
    auto entry = m_channels.find(subject);
    if (entry != m_channels.end()) ring = entry->second.rcv_channel;
  }
  if (ring) {
    T bytes;
    const int length = natsMsg_GetDataLength(message);
    // A negative length from the client library becomes an empty message rather than a huge
    // size_t.
    to_raw_msg(bytes, natsMsg_GetData(message), length > 0 ? static_cast<size_t>(length) : 0);
    ring->offer(std::move(bytes));
  }
  // The message is destroyed on every path, also for a null subject or a name without a receive
  // ring.
  natsMsg_Destroy(message);
}

template <typename T>
void Channel<T>::handle_snd(std::string name, std::shared_ptr<Channel> channel) {
  T message;
  for (;;) {
    channel->rcv(message);
    // The whole byte vector is compared, so only a message equal to m_stop_msg ends the thread.
    if (message == m_stop_msg) return;
    spk::send(message, name);
    message.clear();
  }
}

template <typename T>
void Channel<T>::subscribe_receivers() {
  std::lock_guard lock(m_channel_lock);
  for (auto& [name, info] : m_channels) {
    // Only rings a receiver asked for and that lack a subscription are subscribed, so a second
    // call adds no duplicate.
    if (info.rcv_started && info.subscription == nullptr)
      spk::subscribe(name, &Channel<T>::handle_recv, info.subscription);
  }
}

template <typename T>
void Channel<T>::drop_subscriptions() {
  std::lock_guard lock(m_channel_lock);
  for (auto& entry : m_channels) {
    natsSubscription_Destroy(entry.second.subscription);
    // Resetting to null lets subscribe_receivers subscribe the ring again after the next init().
    entry.second.subscription = nullptr;
  }
}

// m_free starts at capacity and m_filled at zero, and their sum stays capacity: with capacity 5,
// the sixth snd waits until a rcv frees a slot.
template <typename T>
BufferedChannel<T>::BufferedChannel(uint32_t capacity)
    : m_capacity(capacity), m_filled(0), m_free(capacity), m_slots(capacity) {}

template <typename T>
BufferedChannel<T>::~BufferedChannel() = default;

template <typename T>
void BufferedChannel<T>::put(T&& message) {
  {
    // The semaphores keep m_write from overtaking m_read, so writers and readers can use separate
    // locks on different slots.
    std::lock_guard lock(m_snd_lock);
    m_slots[m_write] = std::move(message);
    m_write = m_write + 1 == m_capacity ? 0 : m_write + 1;
  }
  // Released only after the slot is written, so a receiver woken by it finds the message in place.
  m_filled.release();
}

template <typename T>
void BufferedChannel<T>::snd(const T& message) {
  m_free.acquire();
  put(T(message));
}

template <typename T>
bool BufferedChannel<T>::try_snd(T& message) {
  // On failure nothing is reserved and message is left as it was, which lets offer and
  // ReceiveChannel::rcv keep it in the backlog.
  if (!m_free.try_acquire()) return false;
  put(std::move(message));
  return true;
}

template <typename T>
void BufferedChannel<T>::rcv(T& destination) {
  m_filled.acquire();
  {
    std::lock_guard lock(m_rcv_lock);
    destination = std::move(m_slots[m_read]);
    // The emptied slot is reset so it keeps no buffer while it waits for reuse.
    m_slots[m_read] = T();
    m_read = m_read + 1 == m_capacity ? 0 : m_read + 1;
  }
  m_free.release();
}

template <typename T>
ReceiveChannel<T>::ReceiveChannel() : BufferedChannel<T>(kCapacity) {}

template <typename T>
ReceiveChannel<T>::~ReceiveChannel() = default;

template <typename T>
bool ReceiveChannel<T>::offer(T message) {
  bool run_begins = false;
  {
    std::lock_guard lock(m_backlog_lock);
    // A message may enter the ring directly only while the backlog is empty; otherwise it would
    // overtake older messages.
    if (m_backlog.empty() && this->try_snd(message)) return true;
    // Both bounds apply: a message that would take the backlog past 64 MiB is dropped even when
    // fewer than 65536 messages wait.
    if (m_backlog.size() < kMaxBacklogMessages && m_backlog_bytes + message.size() <= kMaxBacklogBytes) {
      m_backlog_bytes += message.size();
      m_backlog.push_back(std::move(message));
      return true;
    }
    ++m_dropped;
    ++m_run_dropped;
    // While the receiver lags, every message it takes makes room for one more, so accepted and
    // dropped messages alternate: the run lasts until the backlog is empty, not until the next
    // message that fits.
    run_begins = !std::exchange(m_dropping, true);
  }
  if (run_begins) logger->warn("spk: a receive channel is full; dropping messages until its receiver catches up");
  return false;
}

template <typename T>
void ReceiveChannel<T>::rcv(T& destination) {
  // Waits outside m_backlog_lock, so offer keeps filling the backlog while the receiver sleeps.
  BufferedChannel<T>::rcv(destination);
  size_t run_dropped = 0;
  {
    std::lock_guard lock(m_backlog_lock);
    while (!m_backlog.empty()) {
      // The size is read before try_snd moves the message out of the front.
      const size_t size = m_backlog.front().size();
      if (!this->try_snd(m_backlog.front())) break;
      m_backlog_bytes -= size;
      m_backlog.pop_front();
    }
    if (m_dropping && m_backlog.empty()) {
      m_dropping = false;
      run_dropped = std::exchange(m_run_dropped, 0);
    }
  }
  if (run_dropped > 0) {
    logger->warn("spk: a receive channel caught up with its messages; {} were dropped while it was full", run_dropped);
  }
}

template <typename T>
size_t ReceiveChannel<T>::dropped() const {
  std::lock_guard lock(m_backlog_lock);
  return m_dropped;
}

void Semaphore::acquire() {
  std::unique_lock lock(m_lock);
  m_cond.wait(lock, [this] { return m_count > 0; });
  --m_count;
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(m_lock);
  if (m_count == 0) return false;
  --m_count;
  return true;
}

void Semaphore::release() {
  {
    std::lock_guard lock(m_lock);
    ++m_count;
  }
  m_cond.notify_one();
}

void SyncPoint::sync() {
  std::unique_lock lock(m_lock);
  // The second arrival clears the flag and wakes the first; this pairing holds for exactly two
  // parties, which the channel locks ensure.
  if (m_waiting) {
    m_waiting = false;
    m_cond.notify_one();
    return;
  }
  m_waiting = true;
  m_cond.wait(lock, [this] { return !m_waiting; });
}

template <typename T>
UnbufferedChannel<T>::UnbufferedChannel() = default;

template <typename T>
UnbufferedChannel<T>::~UnbufferedChannel() = default;

template <typename T>
void UnbufferedChannel<T>::rcv(T& destination) {
  std::lock_guard lock(m_rcv_lock);
  m_destination = &destination;
  m_before_copy.sync();
  // The receiver stays in the second meeting until the sender has written through m_destination,
  // so destination outlives the write.
  m_after_copy.sync();
}

template <typename T>
void UnbufferedChannel<T>::snd(const T& message) {
  std::lock_guard lock(m_snd_lock);
  m_before_copy.sync();
  *m_destination = message;
  m_after_copy.sync();
}

// These explicit instantiations match the extern declarations in the header, so users link against
// this one copy.
template class Channel<Bytes>;
template class BufferedChannel<Bytes>;
template class ReceiveChannel<Bytes>;
template class UnbufferedChannel<Bytes>;

}  // namespace spk
