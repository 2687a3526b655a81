// Time from `knarvel-ctl run` to its exit with a stand-in engine that is ready at once,
// against the floor of that sequence: the controller process starting and ending, the engine
// starting until its ready event arrives, and one NATS round trip on a fresh connection. The
// ratio to that floor is printed after the table.
//
// Everything runs in a temporary product directory under the build tree (links to the built
// programs, its own settings.yaml and work directory, nats.json on a free loopback port).
// The engine each run leaves behind is stopped between iterations, outside the timing.
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/product_dir.h"
#include "floor_ratio.h"
#include "requests.pb.h"
#include "support/nats_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a program in its own process group, streams on /dev/null, and waits for it.
int RunWait(const std::vector<std::string>& argv, pid_t* group = nullptr) {
  pid_t pid = 0;
  if (e2e::SpawnInGroup(argv, {}, &pid) != 0) return -1;
  if (group != nullptr) *group = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Product {
 public:
  bool Setup(std::string* why) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string server = testsupport::FindNatsServer();
    if (server.empty()) return *why = "nats-server is not installed", false;
    std::string tmpl = std::string(KNARVEL_BINARY_DIR) + "/bench-runflow-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return *why = "mkdtemp failed", false;
    root_ = tmpl;
    const e2e::ProductDir dir = e2e::LayOutProduct(root_, KNARVEL_PRODUCT_DIR, server);
    if (!dir.error.empty()) return *why = dir.error, false;
    product_ = dir.product;
    port_ = dir.port;
    pid_t server_group = 0;
    const int started = RunWait({ctl(), "nats_server", "--start"}, &server_group);
    if (server_group != 0) groups_.push_back(server_group);
    if (started != 0) return *why = "nats_server --start failed", false;
    if (natsConnection_ConnectTo(&nc_, url().c_str()) != NATS_OK) return *why = "cannot connect", false;
    natsConnection_Subscribe(&exit_sub_, nc_, "knarvel.exit", &Product::OnExit, this);
    natsConnection_FlushTimeout(nc_, 2000);
    return true;
  }

  void Teardown() {
    natsSubscription_Destroy(exit_sub_);
    natsConnection_Destroy(nc_);
    for (pid_t g : groups_) killpg(g, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // One run; the caller stops the engine afterwards with StopEngine.
  int Run() {
    pid_t group = 0;
    int status = RunWait({ctl(), "run"}, &group);
    // 0 (nothing started) would make Teardown's killpg hit our own group.
    if (group != 0) groups_.push_back(group);
    return status;
  }

  // Starts the engine as `run` starts it (no argument, the product's settings.yaml); the caller
  // stops it with StopEngine.
  bool StartEngine() {
    pid_t group = 0;
    if (e2e::SpawnInGroup({engine()}, {}, &group) != 0) return false;
    groups_.push_back(group);
    return true;
  }

  // Sends STOP_CMD and waits for the engine's exit event and its end.
  void StopEngine() {
    exits_ = 0;
    requests::StopCmdMessage stop;
    stop.mutable_base()->set_request_type(requests::STOP_CMD);
    std::string bytes = stop.SerializeAsString();
    natsConnection_Publish(nc_, "STOP_CMD", bytes.data(), static_cast<int>(bytes.size()));
    natsConnection_FlushTimeout(nc_, 2000);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (exits_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The engine was handed to us when its controller ended: reap it (the server and the
    // keeper are our only other children, and they keep running).
    while (std::chrono::steady_clock::now() < deadline && waitpid(-1, nullptr, WNOHANG) <= 0) {
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string ctl() const { return product_ + "/knarvel-ctl"; }
  std::string engine() const { return product_ + "/knarvel-runtime"; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  natsConnection* conn() const { return nc_; }

 private:
  static void OnExit(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    static_cast<Product*>(self)->exits_++;
    natsMsg_Destroy(msg);
  }

  std::string root_, product_;
  int port_ = 0;
  std::vector<pid_t> groups_;
  natsConnection* nc_ = nullptr;
  natsSubscription* exit_sub_ = nullptr;
  std::atomic<int> exits_{0};
};

Product* g_product = nullptr;

void BM_RunUntilExit(benchmark::State& state) {
  for (auto _ : state) {
    int status = g_product->Run();
    state.PauseTiming();
    if (status != 0) {
      state.SkipWithError("knarvel-ctl run failed");
      break;
    }
    g_product->StopEngine();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunUntilExit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Floor, part 1: the controller process starting and ending.
void BM_FloorProcessStart(benchmark::State& state) {
  for (auto _ : state) {
    if (RunWait({g_product->ctl(), "--version"}) != 0) state.SkipWithError("knarvel-ctl --version failed");
  }
}
BENCHMARK(BM_FloorProcessStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Floor, part 2: the engine starting, from its spawn until its ready event arrives here as it
// arrives at the controller. What it does until then (its own connections and request server)
// is in every run whatever the controller does, so it belongs to the floor; an engine that ends
// before it connects would leave that work to be counted as the controller's. It is stopped
// as after a run, outside the timing.
void BM_FloorEngineStart(benchmark::State& state) {
  natsSubscription* ready = nullptr;
  if (natsConnection_SubscribeSync(&ready, g_product->conn(), "runtime.ready") != NATS_OK ||
      natsConnection_FlushTimeout(g_product->conn(), 2000) != NATS_OK) {
    natsSubscription_Destroy(ready);
    return state.SkipWithError("cannot subscribe to the ready event");
  }
  for (auto _ : state) {
    natsMsg* msg = nullptr;
    if (!g_product->StartEngine() || natsSubscription_NextMsg(&msg, ready, 10000) != NATS_OK) {
      state.SkipWithError("knarvel-runtime did not start, or was not ready within 10 s");
      break;
    }
    natsMsg_Destroy(msg);
    state.PauseTiming();
    g_product->StopEngine();
    state.ResumeTiming();
  }
  natsSubscription_Destroy(ready);
}
BENCHMARK(BM_FloorEngineStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Floor, part 3: a fresh connection and one request/reply round trip.
void OnEcho(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), "", 0);
  natsMsg_Destroy(msg);
}
void BM_FloorNatsRoundTrip(benchmark::State& state) {
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, g_product->conn(), "bench.echo", OnEcho, nullptr);
  natsConnection_FlushTimeout(g_product->conn(), 2000);
  const std::string url = g_product->url();
  for (auto _ : state) {
    natsConnection* nc = nullptr;
    natsMsg* reply = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
        natsConnection_RequestString(&reply, nc, "bench.echo", "", 2000) != NATS_OK) {
      state.SkipWithError("round trip failed");
    }
    natsMsg_Destroy(reply);
    natsConnection_Destroy(nc);
  }
  natsSubscription_Destroy(sub);
}
BENCHMARK(BM_FloorNatsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Product product;
  std::string why;
  if (!product.Setup(&why)) {
    std::fprintf(stderr, "runflow_bench: %s\n", why.c_str());
    product.Teardown();
    return 1;
  }
  g_product = &product;
  benchfloor::FloorReporter reporter({
      {"run until exit / (controller start + engine start to ready + round trip)",
       {"BM_RunUntilExit"},
       {"BM_FloorProcessStart", "BM_FloorEngineStart", "BM_FloorNatsRoundTrip"}},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  product.Teardown();
  return 0;
}
