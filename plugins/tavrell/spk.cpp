/*
 * Sets up and tears down the process-wide NATS connection of the spk layer, and publishes,
 * subscribes and packs messages over it. init() connects to a given URL or to the host and port
 * from nats.json, installs the connection's event callbacks, raises a generation number and starts
 * a liveness sender. stop(), and an init() that finds the connection closed for good, take the
 * connection away through close_process_connection. The shared state lives in Process: connection
 * under connection_lock, running and generation under live_lock with live_wake, and life_lock
 * keeping init and stop apart. send, subscribe and is_nats_available return false while no
 * connection is set.
 */
#include "tavrell/spk.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "sdk/engine.h"
#include "tavrell/spk_channel.h"
#include "tavrell/spk_process.h"

namespace spk {
namespace {

using detail::Process;
using namespace std::chrono_literals;

const char* const kLiveSubject = "SystemLive";
constexpr auto kLiveInterval = 5s;

// The JSON text of a value without its double-quote characters.
std::string unquoted_text(const nlohmann::json& value) {
  std::string text = value.dump();
  // A JSON string "abc" dumps as "\"abc\"" and becomes abc, while a number 4222 dumps as 4222 and
  // stays as it is.
  std::erase(text, '"');
  return text;
}

// Options for a connection to url that never stops reconnecting; null when the client library
// refuses one of them.
natsOptions* reconnecting_options(const std::string& url) {
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return nullptr;
  natsStatus status = natsOptions_SetURL(options, url.c_str());
  // A negative count: no limit on reconnect attempts.
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  // The wait is set only when positive, so otherwise the client library's default reconnect wait
  // applies; zero jitter spaces attempts exactly wait milliseconds apart.
  if (const int64_t wait = Process::reconnect_wait_ms; status == NATS_OK && wait > 0) {
    status = natsOptions_SetReconnectWait(options, wait);
    if (status == NATS_OK) status = natsOptions_SetReconnectJitter(options, 0, 0);
  }
  // On any refused option the options are destroyed here, so a caller never gets a half-configured
  // set.
  if (status != NATS_OK) {
    natsOptions_Destroy(options);
    return nullptr;
  }
  return options;
}

// Events of the process's connection, on the client library's thread. Those of a connection
// that stop() or init() has taken away (it closes it on purpose) stay quiet.
bool is_process_connection(natsConnection* connection) {
  std::shared_lock lock(Process::connection_lock);
  return connection == Process::connection;
}

void on_disconnected(natsConnection* connection, void*) {
  // A connection that the server closed for good is reported by on_closed.
  if (!is_process_connection(connection) || natsConnection_IsClosed(connection)) return;
  // exchange returns the earlier value, so only the first disconnect of an outage logs;
  // on_reconnected sets the flag back to false.
  if (Process::down.exchange(true)) return;
  logger->warn("spk: lost the connection to the NATS server; reconnecting until it answers again");
}

void on_reconnected(natsConnection* connection, void*) {
  // Logs only when down was set, that is, after a disconnect that was logged.
  if (!is_process_connection(connection) || !Process::down.exchange(false)) return;
  logger->info("spk: reconnected to the NATS server");
}

void on_closed(natsConnection* connection, void*) {
  if (!is_process_connection(connection)) return;
  logger->error("spk: the NATS server closed the connection; spk::init sets it up again");
}

// Ends the liveness messages, then closes and destroys the process's connection and its
// receive subscriptions. Called under life_lock.
void close_process_connection() {
  {
    std::lock_guard lock(Process::live_lock);
    // running is cleared under live_lock so live_notifier's predicate sees it, and the notify then
    // wakes it from its interval wait.
    Process::running = false;
  }
  Process::live_wake.notify_all();
  natsConnection* connection;
  {
    std::unique_lock lock(Process::connection_lock);
    // The pointer is swapped out under the exclusive lock, so send and subscribe find null rather
    // than a closing connection, and this connection's callbacks go quiet through
    // is_process_connection.
    connection = std::exchange(Process::connection, nullptr);
  }
  if (connection == nullptr) return;
  // Closing flushes what was published and ends the deliveries of its subscriptions.
  natsConnection_Close(connection);
  // Receive subscriptions are dropped only after Close has ended their deliveries, and before the
  // connection is destroyed.
  Channel<Bytes>::drop_subscriptions();
  natsConnection_Destroy(connection);
}

// Sends one liveness message at once and then every kLiveInterval while this generation of
// the connection runs.
void live_notifier(uint64_t generation) {
  Channel<Bytes>::create(kLiveSubject, 0);
  std::shared_ptr<Channel<Bytes>> channel = Channel<Bytes>::get_snd_channel(kLiveSubject);
  const LiveMessage message;
  const Bytes bytes = pack(message);
  std::unique_lock lock(Process::live_lock);
  // The generation check ends an older notifier even if a later init set running again: after init
  // (generation 1), stop and init (generation 2), the first thread sees 2 and returns.
  auto current = [generation] { return Process::running && Process::generation == generation; };
  while (current()) {
    // The lock is released while sending, so stop() and init() are not held up by a slow publish.
    lock.unlock();
    channel->snd(bytes);
    lock.lock();
    Process::live_wake.wait_for(lock, kLiveInterval, [&] { return !current(); });
  }
}

}  // namespace

std::string get_json_config_path() {
  std::string directory = Parameters::get_out_directory();
  // "/var/out" becomes "/var/out/nats.json"; an empty directory gives "nats.json", relative to the
  // working directory.
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory + "nats.json";
}

NatsConfig load_nats_config() {
  // These defaults stay when the file is missing or not a JSON object; malformed JSON makes parse
  // throw.
  NatsConfig config{"0.0.0.0", "4222"};
  const std::string path = get_json_config_path();
  if (!file_exists(path)) return config;
  std::ifstream in(path);
  const nlohmann::json document = nlohmann::json::parse(in);
  if (!document.is_object()) return config;
  if (auto host = document.find("host"); host != document.end()) config.host = unquoted_text(*host);
  if (auto port = document.find("port"); port != document.end()) config.port = unquoted_text(*port);
  return config;
}

std::string nats_url() {
  NatsConfig config = load_nats_config();
  return "nats://" + config.host + ":" + config.port;
}

bool init(const std::string& url) {
  std::lock_guard life(Process::life_lock);
  {
    std::shared_lock lock(Process::connection_lock);
    // A connection that is still open, even while reconnecting, is kept and init reports false;
    // only one closed for good is rebuilt.
    if (Process::connection != nullptr && !natsConnection_IsClosed(Process::connection)) return false;
  }
  // A connection closed for good serves nobody any more: set the layer up again.
  close_process_connection();
  const NatsConfig config = load_nats_config();
  const std::string target = url.empty() ? "nats://" + config.host + ":" + config.port : url;

  natsOptions* options = reconnecting_options(target);
  if (options == nullptr) return false;
  natsStatus status = natsOptions_SetDisconnectedCB(options, on_disconnected, nullptr);
  if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, nullptr);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, nullptr);
  natsConnection* connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  // The options are destroyed whether or not the connect succeeded.
  natsOptions_Destroy(options);
  if (status != NATS_OK) return false;

  {
    std::unique_lock lock(Process::connection_lock);
    Process::connection = connection;
    // down is reset so that the new connection's first outage is logged.
    Process::down = false;
  }
  uint64_t generation;
  {
    std::lock_guard lock(Process::live_lock);
    Process::running = true;
    // The generation is raised before the notifier starts, so that thread serves only this
    // connection.
    generation = ++Process::generation;
  }
  go(live_notifier, generation);
  // Receivers are subscribed only after Process::connection has been set.
  Channel<Bytes>::subscribe_receivers();
  return true;
}

// Makes a separate connection with the same reconnect options but no event callbacks; Process does
// not track it, and the caller owns it.
natsConnection* connect(const std::string& url) {
  natsOptions* options = reconnecting_options(url);
  if (options == nullptr) return nullptr;
  natsConnection* connection = nullptr;
  const natsStatus status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  return status == NATS_OK ? connection : nullptr;
}

void stop() {
  std::lock_guard life(Process::life_lock);
  close_process_connection();
}

bool is_nats_available() {
  std::shared_lock lock(Process::connection_lock);
  return Process::connection != nullptr && natsConnection_Status(Process::connection) == NATS_CONN_STATUS_CONNECTED;
}

bool subscribe(const std::string& subject, natsMsgHandler callback, natsSubscription*& subscription) {
  std::shared_lock lock(Process::connection_lock);
  if (Process::connection == nullptr) return false;
  return natsConnection_Subscribe(&subscription, Process::connection, subject.c_str(), callback, nullptr) == NATS_OK;
}

bool send(const Bytes& bytes, const std::string& subject) {
  // The client library takes an int length, so a larger payload is refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  std::shared_lock lock(Process::connection_lock);
  if (Process::connection == nullptr) return false;
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), nullptr, reinterpret_cast<const char*>(bytes.data()),
                     static_cast<int>(bytes.size())) != NATS_OK) {
    return false;
  }
  const natsStatus status = natsConnection_PublishMsg(Process::connection, message);
  natsMsg_Destroy(message);
  return status == NATS_OK;
}

void to_raw_msg(Bytes& out, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.assign(bytes, bytes + length);
}

// Packs a two-entry msgpack map, msgType as int32 and msgName as a string; other fields of a
// derived message are not packed.
Bytes pack(const Message& message) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  auto text = [&packer](const std::string& s) {
    packer.pack_str(static_cast<uint32_t>(s.size()));
    packer.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  packer.pack_map(2);
  text("msgType");
  packer.pack_int32(message.msgType);
  text("msgName");
  text(message.msgName);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

std::ostream& operator<<(std::ostream& os, const Message& message) {
  return os << "{" << message.msgType << " " << message.msgName << "}";
}

// Without an error this prints as the Message, for example {1 ping}; with an error, {{1
// ping}error: timeout}.
std::ostream& operator<<(std::ostream& os, const Response& response) {
  const Message& message = response;
  if (response.error.empty()) return os << message;
  return os << "{" << message << "error: " << response.error << "}";
}

}  // namespace spk
