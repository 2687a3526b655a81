#include "spk/spk.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "spk/nats_status.h"

namespace spk {

using namespace std::chrono_literals;

std::atomic<bool> silent{true};
std::atomic<std::chrono::milliseconds> retryWait{2000ms};
std::atomic<std::chrono::milliseconds> liveInterval{30000ms};

namespace {

// Set by Stop, cleared by Start; ends the liveness notifier.
std::atomic<bool> stopped{false};
// Counts Stop calls: a notifier belongs to the connection it was started for and ends once
// that one is stopped, even when a later Start has cleared `stopped` meanwhile.
std::atomic<std::uint64_t> stops{0};

constexpr const char* kLiveChannel = "SystemLive";

void DestroyConnection(natsConnection* nc) { natsConnection_Destroy(nc); }

}  // namespace

// ---- connection handle --------------------------------------------------------------------

struct ConnectionHandle::State {
  mutable std::mutex mu;
  std::shared_ptr<natsConnection> conn;
};

ConnectionHandle::ConnectionHandle() : state_(new State) {}

std::shared_ptr<natsConnection> ConnectionHandle::Get() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conn;
}

void ConnectionHandle::Store(natsConnection* nc) {
  std::shared_ptr<natsConnection> next;
  if (nc != nullptr) next.reset(nc, DestroyConnection);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->conn.swap(next);
  }
  // `next` now holds the replaced connection: freed here or by its last reader.
}

void ConnectionHandle::CloseAndClear() {
  std::shared_ptr<natsConnection> old;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    old.swap(state_->conn);
  }
  // A reader that still holds it gets a failed publish, which it ignores.
  if (old) natsConnection_Close(old.get());
}

ConnectionHandle connection;

// ---- channels -----------------------------------------------------------------------------

namespace {

// The hand-over of one channel together with its stop queue: a buffer put here is taken by
// the channel's send task, and Put returns only then.
class Handover : public SendQueue {
 public:
  void Put(std::string bytes) override {
    std::unique_lock<std::mutex> lock(mu_);
    // One sender at a time: wait until the slot is free.
    cv_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(bytes);
    const std::uint64_t mine = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine; });
  }

  // Next buffer for the send task; false when a stop flag came first.
  bool Take(std::string* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return control_ > 0 || slot_.has_value(); });
    if (control_ > 0) {
      --control_;
      return false;
    }
    *out = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
  int control_ = 0;  // stop flags waiting (capacity 2); nothing in the layer sends one
};

struct Channel {
  std::string name;
  Handover* snd = nullptr;  // made on first use, never freed: its send task lives on
  unsigned sndCount = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Channel> channels;
};

// Never destroyed: send tasks wait on its entries while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void SendTask(std::string name, Handover* snd) {
  std::string buffer;
  while (snd->Take(&buffer)) {
    std::shared_ptr<natsConnection> nc = connection.Get();
    if (nc) {
      // A failure (also a closed connection) loses this buffer; the sender has returned.
      (void)natsConnection_Publish(nc.get(), name.c_str(), buffer.data(), static_cast<int>(buffer.size()));
    }
  }
}

void LiveNotifier(std::chrono::milliseconds interval, std::uint64_t epoch) {
  if (interval == 0ms) return;
  (void)CreateChannel(kLiveChannel);  // exists already after an earlier start: fine
  const LiveMessage live;
  while (!stopped.load() && stops.load() == epoch) {
    (void)PackAndSend(live, kLiveChannel);
    interval = liveInterval.load();
    if (interval == 0ms) return;
    std::this_thread::sleep_for(interval);
  }
}

void Connected(natsConnection* nc) {
  connection.Store(nc);
  std::thread(LiveNotifier, liveInterval.load(), stops.load()).detach();
  if (!silent.load()) logx::Debug("Successfully connected to the nats server");
}

void RetryTask(std::string url) {
  for (;;) {
    std::this_thread::sleep_for(retryWait.load());
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK) {
      Connected(nc);
      return;
    }
    // `connection` is left alone: it is none already, unless a later Start connected, and
    // that connection must not be dropped by this older task.
  }
}

}  // namespace

utils::Error CreateChannel(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto [it, inserted] = r.channels.try_emplace(name);
  if (!inserted) return utils::Error::Format("spk: channel %s already exists", name.c_str());
  it->second.name = name;
  return {};
}

SendQueue* GetSndChannel(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.channels.find(name);
  if (it == r.channels.end()) return nullptr;
  Channel& ch = it->second;
  if (ch.sndCount == 0 && ch.snd == nullptr) {
    ch.snd = new Handover;
    std::thread(SendTask, ch.name, ch.snd).detach();
  }
  ++ch.sndCount;
  return ch.snd;
}

void ReleaseSndChannel(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.channels.find(name);
  if (it != r.channels.end() && it->second.sndCount > 0) --it->second.sndCount;
}

unsigned SndCount(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.channels.find(name);
  return it == r.channels.end() ? 0 : it->second.sndCount;
}

utils::Error PackAndSend(const Message& value, const std::string& name) {
  PackResult packed = PackMessage(value);
  if (packed.err) return packed.err;
  SendQueue* snd = GetSndChannel(name);
  if (snd == nullptr) {
    return utils::Error::Format("spk.PackAndSend: failed to get send channel %s", name.c_str());
  }
  snd->Put(std::move(packed.bytes));
  ReleaseSndChannel(name);
  return {};
}

// ---- life cycle ---------------------------------------------------------------------------

void StartURL(const std::string& url) {
  stopped.store(false);
  natsConnection* nc = nullptr;
  const natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s == NATS_OK) {
    Connected(nc);
    return;
  }
  if (!silent.load()) {
    logx::Error("Failed to connect to the nats server. Error = %s", NatsStatusText(s).c_str());
  }
  connection.Store(nullptr);
  std::thread(RetryTask, url).detach();
}

void Stop() {
  stopped.store(true);
  stops.fetch_add(1);
  connection.CloseAndClear();
}

}  // namespace spk
