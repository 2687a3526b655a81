#pragma once

// The engine's spk layer: one NATS connection per process and named message channels over it
// (spk_channel.h), MessagePack messages that open with the spk header, and a liveness message
// on "SystemLive" every 5 s while connected.
//
// One instance per process. probe-tavrell carries this layer and exports it under these names;
// the engine holds the same layer. Every name here keeps default visibility and the process-wide
// state lives in objects that the dynamic linker makes unique per process, so a copy loaded
// into a process that already holds the layer works on the process's connection and channel
// registry, and a copy loaded into a host without it is the process's layer itself. The engine
// opens the connection with init(); plug-ins never do.
//
// The connection is guarded: send() and subscribe() use it under a shared lock, stop() takes it
// away under the exclusive lock before destroying it, so stopping never pulls the connection
// from under a publisher.

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/spk_message.h"
#include "sdk/visibility.h"

namespace spk {

// The bytes of one message.
using Bytes = std::vector<uint8_t>;

// The server address of nats.json; the port stays text and goes into the URL as it is.
struct NatsConfig {
  std::string host;
  std::string port;
};

// Parameters::get_out_directory() followed by "nats.json" (a "/" is put between them when the
// directory text does not end with one).
KNARVEL_SPK_API std::string get_json_config_path();

// The server address from nats.json: "0.0.0.0" and "4222" when the file does not exist; a file
// that does not parse throws the JSON parser's error. A present "host" or "port" gives the JSON
// text of its value without double-quote characters (a string its contents, a number its digits).
KNARVEL_SPK_API NatsConfig load_nats_config();

// "nats://" + host + ":" + port of load_nats_config().
KNARVEL_SPK_API std::string nats_url();

// Opens the process's connection to url (nats_url() when url is empty), starts the liveness
// messages and subscribes every receive channel that exists already. False when a connection
// exists already (nothing changes; also while it is reconnecting) or the connection fails;
// nats.json is read in either case, and its parse error propagates. A connection that has been
// closed for good (the server ended it) is replaced: init sets the layer up again.
//
// The connection keeps reconnecting after it lost its server, for as long as it takes (the
// client library alone would give up after 60 attempts, about two minutes, and leave the layer
// dead); the loss and the reconnection are logged once each (warning, info), and a connection
// closed for good at error level.
KNARVEL_SPK_API bool init(const std::string& url = "");

// A new connection of its own to url, reconnecting like the process's connection; null when it
// fails. The caller destroys it.
KNARVEL_SPK_API natsConnection* connect(const std::string& url);

// Ends the liveness messages, then closes and destroys the process's connection (what was
// published on it is flushed first) and its receive subscriptions. Channels and their threads
// stay; a later init() subscribes the receive channels again.
KNARVEL_SPK_API void stop();

// True when the process's connection exists and is connected: false while it is lost and
// reconnecting, and once it is closed.
KNARVEL_SPK_API bool is_nats_available();

// Subscribes callback (no closure) to subject on the process's connection and stores the
// subscription. False without a connection or when the client library refuses.
KNARVEL_SPK_API bool subscribe(const std::string& subject, natsMsgHandler callback, natsSubscription*& subscription);

// Publishes bytes on subject, without a reply subject, on the process's connection. False
// without a connection, when no message can be made of subject and bytes, or when the
// publish fails.
KNARVEL_SPK_API bool send(const Bytes& bytes, const std::string& subject);

// out becomes an exact copy of the length bytes at data.
KNARVEL_SPK_API void to_raw_msg(Bytes& out, const void* data, size_t length);

// The MessagePack form of a header-only message: a fixmap of "msgType" (the integer in its
// shortest form) and "msgName"; strings in their shortest form (fixstr, str8, str16, str32).
KNARVEL_SPK_API Bytes pack(const Message& message);

// Runs function with copies of arguments on a new thread and detaches it.
template <typename Function, typename... Args>
void go(Function&& function, Args&&... args) {
  std::thread(std::forward<Function>(function), std::forward<Args>(args)...).detach();
}

}  // namespace spk
