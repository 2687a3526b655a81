#pragma once
// The controller's spk layer: one process-wide NATS connection, a registry of named send
// channels (a message sent on a channel is published on the subject of the channel's name),
// a connection retry task and a liveness notifier.
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "natsconf/natsconf.h"
#include "spk/message.h"
#include "utils/error.h"

namespace spk {

// ---- settings, set by the caller before Start -------------------------------------------
// When set (the default), Start and its retry task log nothing.
extern std::atomic<bool> silent;
// Pause before each background connection attempt (default 2 s).
extern std::atomic<std::chrono::milliseconds> retryWait;
// Period of the liveness messages on "SystemLive" (default 30 s); 0 turns them off.
extern std::atomic<std::chrono::milliseconds> liveInterval;

// ---- the connection ---------------------------------------------------------------------
// The layer's connection, replaced by Start, the retry task and Stop while other threads read
// it: every access goes through its own lock, and a reader holds a reference, so a
// connection closed by Stop is never freed under a reader.
class ConnectionHandle {
 public:
  ConnectionHandle();
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  // Never destroyed: background tasks may still read it while the process exits.
  ~ConnectionHandle() = default;

  // The connection, or none.
  std::shared_ptr<natsConnection> Get() const;
  // True when the layer holds a connection.
  explicit operator bool() const { return Get() != nullptr; }

  // Internal to the layer: stores a new connection (takes ownership), or none.
  void Store(natsConnection* nc);
  // Internal to the layer: closes the held connection and stores none.
  void CloseAndClear();

 private:
  struct State;
  State* state_;  // leaked on purpose, see the destructor
};
extern ConnectionHandle connection;

// ---- life cycle -------------------------------------------------------------------------
// Connects once to the URL of nats.json; on success starts the liveness notifier, on failure
// starts the retry task and returns at once.
void StartURL(const std::string& url);
template <class Settings>
void Start(const Settings& settings) {
  StartURL(natsconf::NatsURL(settings));
}
// Ends the notifier and closes the connection. Channels, their send tasks and a running retry
// task stay.
void Stop();

// ---- channels ---------------------------------------------------------------------------
// The send hand-over of a channel: a queue without capacity, so Put completes only when the
// channel's send task takes the bytes.
class SendQueue {
 public:
  virtual ~SendQueue() = default;
  virtual void Put(std::string bytes) = 0;
};

// "spk: channel %s already exists" when the name is registered.
utils::Error CreateChannel(const std::string& name);
// The channel's hand-over, or none when the name was never created. The first call starts
// the channel's one send task.
SendQueue* GetSndChannel(const std::string& name);
void ReleaseSndChannel(const std::string& name);
// The number of senders holding the channel (0 for an unknown name).
unsigned SndCount(const std::string& name);

// Encodes the message and hands it to the channel's send task (waiting until it is taken).
// Success means the task took it; the publish happens afterwards and its failure is ignored.
// "spk.PackAndSend: failed to get send channel %s" when the channel was never created.
utils::Error PackAndSend(const Message& value, const std::string& name);

}  // namespace spk
