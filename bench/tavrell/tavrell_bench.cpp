// Tavrell values per second, from publish to report: a burst of metric messages published on
// "TavrMetricsCollector" is received through the spk layer (its receive ring and backlog) and
// the plug-in's collector, which keeps the oldest value, and the window's sample reports it. In the same run a raw
// nats.c subscriber on the same server receives the same messages; the ratio of the two rates
// is the price of the layer and the collector (goal: at least half the raw rate).
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>

#include "engine_control.h"
#include "support/nats_server.h"
#include "tavrell/spk.h"
#include "tavrell/spk_channel.h"
#include "tavrell/tavrell_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBurst = 20000;

std::string metric_message(const std::string& value) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  auto text = [&](const std::string& s) {
    packer.pack_str(static_cast<uint32_t>(s.size()));
    packer.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  packer.pack_map(4);
  text("msgType");
  packer.pack_int32(209);
  text("msgName");
  text("TavrellMetric");
  text("name");
  text("duration");
  text("value");
  text(value);
  return std::string(buffer.data(), buffer.size());
}

class Sink : public MetricsPluginData {
 public:
  void report_value(const MetricsPlugin::Metric&, double) override {}
  void report_text(const MetricsPlugin::Metric&, const std::string& text) override { last = text; }
  std::string last;
};

void count(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
  natsMsg_Destroy(msg);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void BM_TavrellPublishToReport(benchmark::State& state) {
  engine_control::reset();
  engine_control::set_log_to_stderr(false);
  testsupport::NatsServer server;
  std::string why;
  if (!server.Start(&why)) return state.SkipWithError(("nats-server: " + why).c_str());
  if (!spk::init(server.url())) return state.SkipWithError("spk::init failed");

  TavrellPlugin plugin;
  plugin.set_metric_parameter("latency", "type", "duration");
  const bool subscribed = wait_until(
      [] {
        using Registry = spk::Channel<spk::Bytes>;
        std::lock_guard lock(Registry::m_channel_lock);
        auto entry = Registry::m_channels.find(TavrellPlugin::kSubject);
        return entry != Registry::m_channels.end() && entry->second.subscription != nullptr;
      },
      10s);
  if (!subscribed) return state.SkipWithError("the collector did not subscribe");

  natsConnection* raw = nullptr;
  natsConnection* publisher = nullptr;
  natsSubscription* raw_sub = nullptr;
  std::atomic<int> raw_count{0};
  if (natsConnection_ConnectTo(&raw, server.url().c_str()) != NATS_OK ||
      natsConnection_Subscribe(&raw_sub, raw, TavrellPlugin::kSubject, count, &raw_count) != NATS_OK ||
      natsConnection_Flush(raw) != NATS_OK || natsConnection_ConnectTo(&publisher, server.url().c_str()) != NATS_OK) {
    return state.SkipWithError("cannot connect the raw peers");
  }
  // Settle: the collector's subscription reached the server once a value comes through.
  {
    const std::string warm = metric_message("warm");
    Sink sink;
    for (int i = 0; i < 50 && sink.last.empty(); ++i) {
      natsConnection_Publish(publisher, TavrellPlugin::kSubject, warm.data(), static_cast<int>(warm.size()));
      natsConnection_Flush(publisher);
      try {
        plugin.sample_system(&sink, 1);
      } catch (const std::exception&) {
      }
    }
    if (sink.last.empty()) return state.SkipWithError("no value came through");
    std::this_thread::sleep_for(200ms);
    raw_count = 0;
    // A straggler of the warm-up would be the oldest value of the first burst.
    if (TavrellPlugin::queued_values("duration") > 0) plugin.sample_system(&sink, 1);
  }

  std::vector<std::string> messages;
  for (int i = 0; i < kBurst; ++i) messages.push_back(metric_message(std::to_string(i) + ".5"));
  double raw_seconds = 0, tavrell_seconds = 0;
  Sink sink;
  for (auto _ : state) {
    plugin.sample_system(&sink, 0);
    raw_count = 0;
    const uint64_t received = TavrellPlugin::received_values();
    const auto start = Clock::now();
    for (const std::string& m : messages)
      natsConnection_Publish(publisher, TavrellPlugin::kSubject, m.data(), static_cast<int>(m.size()));
    natsConnection_Flush(publisher);
    // Both receivers take the same burst; each is timed to its last value.
    Clock::time_point raw_done{}, tavrell_done{};
    const bool all = wait_until(
        [&] {
          const auto now = Clock::now();
          if (raw_done == Clock::time_point{} && raw_count.load() >= kBurst) raw_done = now;
          if (tavrell_done == Clock::time_point{} && TavrellPlugin::received_values() - received >= kBurst) {
            plugin.sample_system(&sink, 1);
            tavrell_done = Clock::now();
          }
          return raw_done != Clock::time_point{} && tavrell_done != Clock::time_point{};
        },
        30s);
    if (!all || sink.last != "0.5") {
      state.SkipWithError("not every value arrived");
      break;
    }
    raw_seconds += std::chrono::duration<double>(raw_done - start).count();
    tavrell_seconds += std::chrono::duration<double>(tavrell_done - start).count();
    state.SetIterationTime(std::chrono::duration<double>(tavrell_done - start).count());
  }
  if (tavrell_seconds > 0 && raw_seconds > 0) {
    const double iterations = static_cast<double>(state.iterations());
    const double tavrell_rate = kBurst * iterations / tavrell_seconds;
    const double raw_rate = kBurst * iterations / raw_seconds;
    state.counters["tavrell_values_per_s"] = tavrell_rate;
    state.counters["raw_values_per_s"] = raw_rate;
    state.counters["ratio"] = tavrell_rate / raw_rate;
  }
  natsSubscription_Destroy(raw_sub);
  natsConnection_Destroy(raw);
  natsConnection_Destroy(publisher);
  spk::stop();
}
BENCHMARK(BM_TavrellPublishToReport)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
