#include "controller/nats_controller.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "controller/process.h"
#include "log/log.h"
#include "natsconf/natsconf.h"
#include "spk/message.h"
#include "spk/spk.h"
#include "utils/paths.h"

namespace controller {

using namespace std::chrono_literals;

namespace {

constexpr const char* kServerName = "knarvel-nats-server";
constexpr const char* kKeeperName = "nats-keeper";
constexpr const char* kLiveChannel = "SystemLive";
constexpr const char* kExitChannel = "SystemExit";

// A started server is first tested after 300 ms; a busy machine may need longer before it
// accepts, so the tests go on until this long after the start.
constexpr std::chrono::milliseconds kFirstServerTest{300};
constexpr std::chrono::milliseconds kServerStartLimit{5000};
// After the exit message (and the 1 s it is given to leave): how long the server may take to
// stop answering.
constexpr std::chrono::milliseconds kServerStopLimit{5000};
constexpr std::chrono::milliseconds kServerPoll{50};
// What a server that did not come up gets to end on SIGTERM before it is killed.
constexpr std::chrono::milliseconds kServerTermGrace{2000};
// How long a message handed to a channel may take to be published, and then to reach the
// server.
constexpr std::chrono::milliseconds kPublishWait{2000};
constexpr std::chrono::milliseconds kPublishPoll{5};

// The spk layer for one management operation: quiet, quick retries, no periodic liveness
// messages; stopped again on every return.
class SpkSession {
 public:
  explicit SpkSession(const settings::Config& settings) {
    spk::silent = true;
    spk::retryWait = 100ms;
    spk::liveInterval = 0ms;
    spk::Start(settings);
  }
  ~SpkSession() { spk::Stop(); }
  SpkSession(const SpkSession&) = delete;
  SpkSession& operator=(const SpkSession&) = delete;

  bool Connected() const { return static_cast<bool>(spk::connection); }

  // Sends one header-only message on a channel; failures are of no consequence to the caller.
  void Send(const spk::Message& msg, const char* channel) {
    (void)spk::CreateChannel(channel);
    const std::shared_ptr<natsConnection> nc = spk::connection.Get();
    const uint64_t before = publishedOn(nc.get());
    if (spk::PackAndSend(msg, channel) || !nc) return;
    // The channel's send task publishes just after taking the bytes, on its own thread, which
    // a busy machine may hold back: wait until it has, then a round trip to the server lets
    // the publish reach it before the connection is closed.
    const auto limit = std::chrono::steady_clock::now() + kPublishWait;
    while (publishedOn(nc.get()) <= before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(kPublishPoll);
    }
    (void)natsConnection_FlushTimeout(nc.get(), static_cast<int64_t>(kPublishWait.count()));
  }

 private:
  // Messages published on the connection so far.
  static uint64_t publishedOn(natsConnection* nc) {
    uint64_t in = 0, inBytes = 0, out = 0, outBytes = 0, reconnects = 0;
    natsStatistics* stats = nullptr;
    if (nc != nullptr && natsStatistics_Create(&stats) == NATS_OK && natsConnection_GetStats(nc, stats) == NATS_OK) {
      natsStatistics_GetCounts(stats, &in, &inBytes, &out, &outBytes, &reconnects);
    }
    natsStatistics_Destroy(stats);
    return out;
  }
};

// True when a NATS server answers at `url` now (one connection, made and closed).
bool serverAnswers(const std::string& url) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return false;
  natsConnection* nc = nullptr;
  const bool answers =
      natsOptions_SetURL(opts, url.c_str()) == NATS_OK && natsOptions_SetTimeout(opts, 1000) == NATS_OK &&
      natsOptions_SetAllowReconnect(opts, false) == NATS_OK && natsConnection_Connect(&nc, opts) == NATS_OK;
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return answers;
}

// True once our child `pid` has ended (and is reaped).
bool childEnded(pid_t pid) {
  const pid_t r = waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Ends a server that this command started and that never answered, so that nothing is left
// running that a later start would quietly take for a working server.
void endServer(pid_t pid) {
  if (childEnded(pid)) return;
  ::kill(pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + kServerTermGrace;
  while (std::chrono::steady_clock::now() < limit) {
    if (childEnded(pid)) return;
    std::this_thread::sleep_for(kServerPoll);
  }
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  // A DNS name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 each.
  std::string name = host;
  if (name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  size_t start = 0;
  bool all_numeric = true;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    size_t len = end - start;
    if (len == 0 || len > 63) return false;
    if (name[start] == '-' || name[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-') return false;
      if (!std::isdigit(c)) all_numeric = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // All-digit labels that are not a valid address (999.1.1.1) are no host name either.
  return !all_numeric;
}

bool IsValidPort(const std::string& port, unsigned* value) {
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  if (value != nullptr) *value = v;
  return true;
}

NatsController::NatsController(const config::NatsConfig& natsCfg, const settings::Config& settings)
    : natsCfg_(natsCfg), settings_(settings) {}

utils::Error NatsController::Handle() {
  if (natsCfg_.Start) return StartServer();
  if (natsCfg_.Kill) return kill();
  if (natsCfg_.Killall) return killAll();
  if (natsCfg_.Reset) return reset();
  if (!natsCfg_.Host.empty()) return setHost(natsCfg_.Host);
  if (!natsCfg_.Port.empty()) return setPort(natsCfg_.Port);
  if (natsCfg_.Status) return status();
  return {};
}

utils::Error NatsController::StartServer() {
  SpkSession spk_session(settings_);
  for (int i = 0; i < 3; ++i) {
    if (spk_session.Connected()) {
      spk_session.Send(spk::LiveMessage{}, kLiveChannel);
      return {};
    }
    if (i < 2) std::this_thread::sleep_for(100ms);
  }

  // The server's end must be seen (and reaped) when it does not come up.
  proc::KeepChildStatus();
  // Until its keeper runs, the server is known to this process alone (stop and --kill reach
  // it only through the keeper): an interrupt in between first ends the server, then this
  // process, with the signal that came.
  proc::InterruptHold hold;
  const auto started = std::chrono::steady_clock::now();
  natsconf::StartResult server = natsconf::StartNatsServer(settings_);
  if (server.err) {
    return utils::Error::Format("failed to start nats-server err = %s", server.err.text().c_str());
  }
  // The spk layer retries its connection in the background every 100 ms; the first test is
  // kFirstServerTest after the start.
  const auto first_test = std::chrono::steady_clock::now() + kFirstServerTest;
  while (true) {
    if (hold.Interrupted()) {
      endServer(server.pid);
      hold.Release();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= first_test && spk_session.Connected()) break;
    if (now - started >= kServerStartLimit) {
      endServer(server.pid);
      return utils::Error("failed to start nats-server");
    }
    std::this_thread::sleep_for(kServerPoll);
  }

  utils::PathResult dir = utils::ProductExecutableDirectory();
  const std::string pid_text = std::to_string(server.pid);
  const std::string keeper_path = dir.err ? kKeeperName : utils::JoinPath({dir.path, kKeeperName});
  proc::SpawnResult keeper = proc::SpawnDetached(keeper_path, {pid_text}, /*search_path=*/static_cast<bool>(dir.err));
  if (keeper.err) {
    if (hold.Interrupted()) endServer(server.pid);
    // The server itself is up: the failure text names the program that failed.
    return utils::Error::Format("failed to start nats-server err = fork/exec %s: %s", keeper_path.c_str(),
                                keeper.err.text().c_str());
  }
  // The keeper has been executed (the spawn returns after that) and watches the server from
  // its first moment, also once this process is gone.
  return {};
}

utils::Error NatsController::kill() {
  {
    SpkSession spk_session(settings_);
    if (!spk_session.Connected()) return utils::Error("no associated knarvel-nats-server");
    spk_session.Send(spk::ExitMessage{}, kExitChannel);
    // Time for the message to leave before the connection closes.
    std::this_thread::sleep_for(1s);
  }
  // The message only asks (nats-keeper ends the server): a server that nobody ends must not
  // be reported as stopped.
  const std::string url = natsconf::NatsURL(settings_);
  const auto limit = std::chrono::steady_clock::now() + kServerStopLimit;
  while (serverAnswers(url)) {
    if (std::chrono::steady_clock::now() >= limit) {
      return utils::Error::Format("knarvel-nats-server at %s was asked to stop but still answers", url.c_str());
    }
    std::this_thread::sleep_for(kServerPoll);
  }
  return {};
}

utils::Error NatsController::killAll() {
  (void)proc::RunAndWait("pkill", {"-f", kServerName}, /*capture=*/false);
  return {};
}

utils::Error NatsController::reset() {
  // A reset that could not be written is reported: the files still hold the old address.
  return natsconf::SaveNatsConfig(settings_, natsconf::kDefaultHost, natsconf::kDefaultPort);
}

utils::Error NatsController::setHost(const std::string& host) {
  if (!IsValidHost(host)) return utils::Error("not a valid host name");
  natsconf::NatsConfiguration current = natsconf::LoadNatsConfig(settings_);
  return natsconf::SaveNatsConfig(settings_, host, current.Port);
}

utils::Error NatsController::setPort(const std::string& port) {
  unsigned value = 0;
  if (!IsValidPort(port, &value)) {
    return utils::Error::Format("%s is not a valid port number", port.c_str());
  }
  natsconf::NatsConfiguration current = natsconf::LoadNatsConfig(settings_);
  return natsconf::SaveNatsConfig(settings_, current.Host, value);
}

utils::Error NatsController::status() {
  natsconf::NatsConfiguration current = natsconf::LoadNatsConfig(settings_);
  nlohmann::ordered_json shown;
  shown["host"] = current.Host;
  shown["port"] = current.Port;
  std::printf("\nknarvel-nats-server configuration:\n%s\n", shown.dump(4).c_str());

  SpkSession spk_session(settings_);
  std::fputs(spk_session.Connected() ? "\nServer is up\n\n" : "\nServer is down\n\n", stdout);

  proc::RunResult pgrep = proc::RunAndWait("pgrep", {"-f", kServerName}, /*capture=*/true);
  if (!pgrep.err && WIFEXITED(pgrep.status) && WEXITSTATUS(pgrep.status) == 0 && !pgrep.output.empty()) {
    for (char& c : pgrep.output) {
      if (c == '\n') c = ' ';
    }
    std::printf("Server PID(s): %s\n", pgrep.output.c_str());
  }
  std::fflush(stdout);
  return {};
}

utils::Error NatsServerCommand(const config::NatsConfig& natsCfg, int flags_set,
                               const std::function<void()>& show_help) {
  if (flags_set == 0) {
    if (show_help) show_help();
    return {};
  }
  if (flags_set > 1) {
    if (show_help) show_help();
    return utils::Error("only a single command flag can be used");
  }
  settings::LoadResult loaded = settings::Load(utils::DefaultSettingsPath());
  if (loaded.err) return loaded.err;
  NatsController controller(natsCfg, *loaded.config);
  return controller.Handle();
}

}  // namespace controller
