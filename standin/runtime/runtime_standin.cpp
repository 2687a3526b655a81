// knarvel-runtime stand-in: takes the engine's command line, serves the controller's requests
// on NATS and publishes the engine's log, ready and exit events, so that the controller's run
// and stop flows can be exercised end to end.
//
// Arguments (each optional, any order): --knobs=PATH (repeatable), --reset, --session=ID,
// --settings=PATH, --mode=MODE, --http-port=PORT. Anything else ends it with status 2.
//
// It talks through the engine's spk layer, as the engine does: its output directory is the
// out_directory of its settings file (--settings, else settings.yaml beside the program), else
// ~/.ostrivan; spk::init opens the process's connection from nats.json there, a request server
// (spk::NATSSubscriber) answers the requests, and the events go out with spk::send. Every step
// is appended as one JSON object per line to knarvel-runtime.journal in that same directory.
//
// When the work directory holds knarvel-runtime.metrics, it loads the plug-ins named there
// before it is ready and, once ready, samples them in measurement windows into
// knarvel-runtime.samples (sampler.h describes both files); the plug-ins' log is relayed.
// A line it cannot understand is an engine error: it is logged ("E") and the engine is not
// ready; so is a knarvel-runtime.metrics that is no regular file of at most 16 MiB (it is read
// as the engine services read files).
//
// KNARVEL_RUNTIME_STANDIN selects test behaviours, comma separated:
//   exit-before-ready=N   publish an exit event with code N and exit with N, never ready
//   die-before-ready=N    exit with N without any event, never ready
//   error-log             publish an "E" log event instead of becoming ready
//   never-ready           never publish the ready event
//   no-metadata           answer METADATA_CMD without metadata
//   empty-session         answer SESSION_ID_CMD with an empty id
//   slow-replies=MS       wait MS milliseconds before every reply
//   exit-on-session-id=N  on SESSION_ID_CMD publish an exit event with code N first (the reply
//                         follows, after slow-replies), then exit with N
//   stop-exit=N           on STOP_CMD exit with code N (and its exit event) instead of 0
#include <nats/nats.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_control.h"
#include "events.pb.h"
#include "journal_file.h"
#include "requests.pb.h"
#include "sampler.h"
#include "tavrell/nats_subscriber.h"
#include "tavrell/spk.h"

namespace {

using json = nlohmann::json;

struct Behaviour {
  int exit_before_ready = -1;
  int die_before_ready = -1;
  bool error_log = false;
  bool never_ready = false;
  bool no_metadata = false;
  bool empty_session = false;
  int slow_replies_ms = 0;
  int exit_on_session_id = -1;
  int stop_exit = 0;
};

struct Args {
  std::vector<std::string> all;
  std::vector<std::string> knobs;
  bool reset = false;
  std::string session;
  std::string settings;
  std::string mode;
  std::string http_port;
};

Behaviour g_behaviour;
Args g_args;
// Never destroyed: request threads may journal while the process exits.
runtime_standin::JournalFile* g_journal = nullptr;
// Set once sampling is configured; never destroyed either.
std::atomic<runtime_standin::Sampler*> g_sampler{nullptr};
std::string g_started_at;
// Only watches the server: when the client library gives it up for good, nobody can talk to
// this engine any more (the messaging itself goes through the spk layer).
natsConnection* g_watch = nullptr;

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void PublishLog(const std::string& level, const std::string& text);

void Journal(json entry) {
  if (g_journal == nullptr) return;
  entry["pid"] = static_cast<long>(getpid());
  g_journal->append(entry.dump(-1, ' ', false, json::error_handler_t::replace));
}

Behaviour ParseBehaviour(const char* text) {
  Behaviour b;
  if (text == nullptr) return b;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    int number = value.empty() ? 0 : std::atoi(value.c_str());
    if (key == "exit-before-ready") b.exit_before_ready = number;
    if (key == "die-before-ready") b.die_before_ready = number;
    if (key == "error-log") b.error_log = true;
    if (key == "never-ready") b.never_ready = true;
    if (key == "no-metadata") b.no_metadata = true;
    if (key == "empty-session") b.empty_session = true;
    if (key == "slow-replies") b.slow_replies_ms = number;
    if (key == "exit-on-session-id") b.exit_on_session_id = number;
    if (key == "stop-exit") b.stop_exit = number;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return b;
}

bool ParseArgs(int argc, char** argv, Args* args, std::string* bad) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args->all.push_back(a);
    if (StartsWith(a, "--knobs=")) {
      args->knobs.push_back(a.substr(8));
    } else if (a == "--reset") {
      args->reset = true;
    } else if (StartsWith(a, "--session=")) {
      args->session = a.substr(10);
    } else if (StartsWith(a, "--settings=")) {
      args->settings = a.substr(11);
    } else if (StartsWith(a, "--mode=")) {
      args->mode = a.substr(7);
    } else if (StartsWith(a, "--http-port=")) {
      args->http_port = a.substr(12);
    } else {
      *bad = a;
      return false;
    }
  }
  return true;
}

std::string OwnDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string HomeWorkDirectory() {
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return "/root/.ostrivan";
  return std::string(pw->pw_dir) + "/.ostrivan";
}

std::string WorkDirectory() {
  std::string settings = g_args.settings.empty() ? OwnDirectory() + "/settings.yaml" : g_args.settings;
  try {
    YAML::Node root = YAML::LoadFile(settings);
    YAML::Node out = root["global_settings"]["out_directory"];
    if (out && out.IsScalar() && !out.as<std::string>().empty()) return out.as<std::string>();
  } catch (...) {
  }
  return HomeWorkDirectory();
}

std::string NowText() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

spk::Bytes Serialize(const google::protobuf::MessageLite& msg) {
  spk::Bytes bytes(msg.ByteSizeLong());
  msg.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

void PublishProto(const char* subject, const google::protobuf::MessageLite& msg) { spk::send(Serialize(msg), subject); }

void PublishLog(const std::string& level, const std::string& text) {
  events::LogEvent ev;
  ev.set_log_level(level);
  ev.set_signature("knarvel-runtime");
  ev.set_text(text);
  PublishProto("knarvel.log", ev);
}

void PublishExit(int code) {
  events::ExitEvent ev;
  ev.set_session_id(g_args.session);
  ev.set_code(code);
  PublishProto("knarvel.exit", ev);
}

// Ends the process once no journal is between a part of a line and its cut (a full disk, a
// file size limit).
[[noreturn]] void EndProcess(int code) {
  if (g_journal != nullptr) g_journal->finish();
  if (runtime_standin::Sampler* sampler = g_sampler.load()) sampler->finish_journal();
  _exit(code);
}

// Ends the process; stopping the layer flushes what was published.
[[noreturn]] void Exit(int code) {
  Journal({{"event", "exit"}, {"code", code}});
  spk::stop();
  EndProcess(code);
}

[[noreturn]] void ExitWithEvent(int code) {
  PublishExit(code);
  Exit(code);
}

// The request_type of a request's header (field 1 of every request message); -1 when the
// payload does not decode.
int RequestType(const spk::Bytes& request) {
  requests::StopCmdMessage header_only;
  if (!header_only.ParseFromArray(request.data(), static_cast<int>(request.size()))) return -1;
  return static_cast<int>(header_only.base().request_type());
}

// Journals the request, waits as the behaviour says, and gives the response's bytes with the
// request type in its header.
spk::Bytes Reply(const spk::Bytes& request, requests::Subject subject, const char* name,
                 google::protobuf::Message* response) {
  Journal({{"event", "request"}, {"subject", name}, {"request_type", RequestType(request)}});
  if (g_behaviour.slow_replies_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_behaviour.slow_replies_ms));
  }
  // Every response message carries its header in field 1.
  auto* base = static_cast<requests::ResponseMessage*>(
      response->GetReflection()->MutableMessage(response, response->GetDescriptor()->FindFieldByNumber(1)));
  base->set_request_type(subject);
  return Serialize(*response);
}

spk::Bytes OnIsRunning(spk::Bytes&& request) {
  requests::IsRunningCmdResponseMessage resp;
  return Reply(request, requests::IS_RUNNING, "IS_RUNNING", &resp);
}

spk::Bytes OnSessionId(spk::Bytes&& request) {
  const int exit_code = g_behaviour.exit_on_session_id;
  if (exit_code >= 0) PublishExit(exit_code);
  requests::SessionIdResponseMessage resp;
  if (!g_behaviour.empty_session) resp.set_session_id(g_args.session);
  spk::Bytes reply = Reply(request, requests::SESSION_ID_CMD, "SESSION_ID_CMD", &resp);
  if (exit_code >= 0) {
    // The reply goes out when this handler returns; the exit follows it.
    spk::go([exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Exit(exit_code);
    });
  }
  return reply;
}

spk::Bytes OnMetadata(spk::Bytes&& request) {
  requests::MetadataResponseMessage resp;
  if (!g_behaviour.no_metadata) {
    json report = {{"engine", "knarvel-runtime stand-in"},
                   {"args", g_args.all},
                   {"started_at", g_started_at},
                   {"session", g_args.session},
                   {"mode", g_args.mode}};
    resp.mutable_metadata()->set_report(report.dump());
  }
  return Reply(request, requests::METADATA_CMD, "METADATA_CMD", &resp);
}

spk::Bytes OnStop(spk::Bytes&& request) {
  Journal({{"event", "request"}, {"subject", "STOP_CMD"}, {"request_type", RequestType(request)}});
  ExitWithEvent(g_behaviour.stop_exit);
}

// The server went away for good: nobody can talk to this engine any more.
void OnClosed(natsConnection*, void*) {
  Journal({{"event", "nats-closed"}});
  EndProcess(0);
}

// A connection that only tells when the server is gone for good (a few quick reconnects).
bool WatchServer(const std::string& url) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return false;
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetMaxReconnect(opts, 20);
  natsOptions_SetReconnectWait(opts, 100);
  natsOptions_SetClosedCB(opts, OnClosed, nullptr);
  const bool ok = natsConnection_Connect(&g_watch, opts) == NATS_OK;
  natsOptions_Destroy(opts);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Under a file size limit a write past it would end the engine; ignored, it fails with EFBIG,
  // which the journals take like a full disk.
  signal(SIGXFSZ, SIG_IGN);
  g_started_at = NowText();
  g_behaviour = ParseBehaviour(std::getenv("KNARVEL_RUNTIME_STANDIN"));
  std::string bad;
  bool args_ok = ParseArgs(argc, argv, &g_args, &bad);
  const std::string workdir = WorkDirectory();
  // Its failures go to the log once the engine can talk, and to standard error before.
  g_journal = new runtime_standin::JournalFile(workdir + "/knarvel-runtime.journal",
                                               runtime_standin::Sampler::kDefaultJournalLimit,
                                               [](const std::string& level, const std::string& text) {
                                                 std::fprintf(stderr, "knarvel-runtime: %s\n", text.c_str());
                                                 PublishLog(level, text);
                                               });
  Journal({{"event", "start"}, {"args", g_args.all}, {"time", g_started_at}});
  if (!args_ok) {
    Journal({{"event", "bad-argument"}, {"argument", bad}});
    std::fprintf(stderr, "knarvel-runtime: unknown argument %s\n", bad.c_str());
    return 2;
  }
  if (g_behaviour.die_before_ready >= 0) {
    Journal({{"event", "exit"}, {"code", g_behaviour.die_before_ready}});
    return g_behaviour.die_before_ready;
  }

  // Signals are taken by the main thread only: block them before the NATS threads start.
  sigset_t wait_set;
  sigemptyset(&wait_set);
  sigaddset(&wait_set, SIGTERM);
  sigaddset(&wait_set, SIGINT);
  sigaddset(&wait_set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &wait_set, nullptr);

  // The engine's output directory: the layer reads nats.json there.
  engine_control::set_out_directory(workdir + "/");
  std::string url;
  bool connected = false;
  try {
    url = spk::nats_url();
    connected = spk::init();
  } catch (const std::exception& e) {
    Journal({{"event", "nats-config-failed"}, {"error", e.what()}});
    return 1;
  }
  if (!connected || !WatchServer(url)) {
    Journal({{"event", "nats-connect-failed"}, {"url", url}});
    return 1;
  }
  // The start-up lines go out first, as soon as the engine can talk: the controller relays them
  // while it waits, also for an engine that ends before its request server is up.
  PublishLog("I", "stand-in engine starting, session " + g_args.session);
  spk::NATSSubscriber requests_server(url);
  requests_server.subscribe("IS_RUNNING", OnIsRunning);
  requests_server.subscribe("SESSION_ID_CMD", OnSessionId);
  requests_server.subscribe("METADATA_CMD", OnMetadata);
  requests_server.subscribe("STOP_CMD", OnStop);
  natsConnection_FlushTimeout(g_watch, 2000);
  Journal({{"event", "connected"}, {"url", url}});

  // Never destroyed: its thread samples until the process ends.
  auto* sampler =
      new runtime_standin::Sampler(OwnDirectory(), workdir + "/knarvel-runtime.samples",
                                   [](const std::string& level, const std::string& text) { PublishLog(level, text); });
  g_sampler = sampler;
  std::string config_error;  // what follows "cannot start: "
  bool config_ok = true;
  const std::string metrics_path = workdir + "/knarvel-runtime.metrics";
  struct stat metrics_stat {};
  if (::stat(metrics_path.c_str(), &metrics_stat) == 0 || errno != ENOENT) {
    // Read under the rules of the engine's other files: a FIFO or a device there must neither
    // hold the engine before it is ready nor fill its memory.
    std::string text, reason;
    if (engine_control::read_regular_file(metrics_path, &text, &reason)) {
      std::istringstream metrics(text);
      config_ok = sampler->configure(metrics, &config_error);
      if (!config_ok) config_error = "knarvel-runtime.metrics " + config_error;
      g_journal->set_limit(sampler->journal_limit());
    } else {
      config_ok = false;
      config_error = "cannot read knarvel-runtime.metrics: " + reason;
    }
    Journal({{"event", "metrics"}, {"plugins", sampler->plugin_count()}, {"error", config_error}});
  }
  if (sampler->plugin_count() == 0 && config_ok) PublishLog("W", "stand-in engine: no plug-ins are loaded");

  if (g_behaviour.exit_before_ready >= 0) ExitWithEvent(g_behaviour.exit_before_ready);
  if (!config_ok) {
    PublishLog("E", "stand-in engine cannot start: " + config_error);
    // Log and exit travel on subjects of their own: give the controller time to act on the
    // error (it ends on an error log) before the exit event says only "code 1".
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ExitWithEvent(1);
  }
  if (g_behaviour.error_log) {
    PublishLog("E", "stand-in engine cannot start: error requested by the test behaviour");
    Journal({{"event", "error-log"}});
  } else if (!g_behaviour.never_ready) {
    events::ReadyEvent ready;
    ready.set_output("ready");
    PublishProto("runtime.ready", ready);
    Journal({{"event", "ready"}});
    if (sampler->plugin_count() > 0) std::thread([sampler] { sampler->run(); }).detach();
  }

  int sig = 0;
  sigwait(&wait_set, &sig);
  Journal({{"event", "signal"}, {"signal", sig}});
  EndProcess(0);
}
