// Tavrell values per second, from publish to report: a burst of metric messages published on
// "TavrMetricsCollector" is received through the spk layer (its receive ring and backlog) and
// the plug-in's collector, which keeps the oldest value, and the window's sample reports it.
// The floor is a raw nats.c subscriber on the same server taking the same burst on a subject of
// its own; the ratio of the two rates is the price of the layer and the collector (goal: at
// least half the raw rate).
//
// BM_TavrellAloneAgainstRawAlone times each receiver alone, one burst after the other in every
// iteration (which goes first alternates): that is the ratio to the floor.
// BM_TavrellPublishToReport has both receive the same burst at once, as two subscribers of one
// subject; they then share the machine and the server's sending, which slows the raw subscriber
// more than the collector, so its ratio is not the price of the layer.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
// The raw subscriber's subject when it receives alone: as long as the collector's, which only
// the collector takes.
constexpr std::string_view kRawSubject = "TavrBaselineRawAlone";
static_assert(kRawSubject.size() == std::string_view(TavrellPlugin::kSubject).size());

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

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// What every benchmark uses: one server, the spk layer and the plug-in's collector (one per
// process), a publisher, and the raw subscriber's connection, subscribed to kRawSubject.
class Fixture {
 public:
  bool Setup() {
    engine_control::reset();
    engine_control::set_log_to_stderr(false);
    if (!server_.Start(&error)) return error = "nats-server: " + error, false;
    if (!spk::init(server_.url())) return error = "spk::init failed", false;
    spk_started_ = true;

    plugin = std::make_unique<TavrellPlugin>();
    plugin->set_metric_parameter("latency", "type", "duration");
    const bool subscribed = wait_until(
        [] {
          using Registry = spk::Channel<spk::Bytes>;
          std::lock_guard lock(Registry::m_channel_lock);
          auto entry = Registry::m_channels.find(TavrellPlugin::kSubject);
          return entry != Registry::m_channels.end() && entry->second.subscription != nullptr;
        },
        10s);
    if (!subscribed) return error = "the collector did not subscribe", false;

    const std::string raw_subject(kRawSubject);
    if (natsConnection_ConnectTo(&raw, server_.url().c_str()) != NATS_OK ||
        natsConnection_Subscribe(&raw_alone_sub_, raw, raw_subject.c_str(), count, &raw_alone_count) != NATS_OK ||
        natsConnection_Flush(raw) != NATS_OK ||
        natsConnection_ConnectTo(&publisher, server_.url().c_str()) != NATS_OK) {
      return error = "cannot connect the raw peers", false;
    }
    // Settle: the collector's subscription reached the server once a value comes through.
    const std::string warm = metric_message("warm");
    Sink sink;
    for (int i = 0; i < 50 && sink.last.empty(); ++i) {
      natsConnection_Publish(publisher, TavrellPlugin::kSubject, warm.data(), static_cast<int>(warm.size()));
      natsConnection_Flush(publisher);
      try {
        plugin->sample_system(&sink, 1);
      } catch (const std::exception&) {
      }
    }
    if (sink.last.empty()) return error = "no value came through", false;
    std::this_thread::sleep_for(200ms);
    // A straggler of the warm-up would be the oldest value of the first burst.
    if (TavrellPlugin::queued_values("duration") > 0) plugin->sample_system(&sink, 1);

    for (int i = 0; i < kBurst; ++i) messages.push_back(metric_message(std::to_string(i) + ".5"));
    return true;
  }

  ~Fixture() {
    natsSubscription_Destroy(raw_alone_sub_);
    natsConnection_Destroy(raw);
    natsConnection_Destroy(publisher);
    if (spk_started_) spk::stop();
    plugin.reset();
  }

  void PublishBurst(const char* subject) {
    for (const std::string& m : messages)
      natsConnection_Publish(publisher, subject, m.data(), static_cast<int>(m.size()));
    natsConnection_Flush(publisher);
  }

  // Seconds from the first publish until the raw subscriber took the whole burst on its own
  // subject, which only it receives; 0 when it did not.
  double RawAlone() {
    raw_alone_count = 0;
    const auto start = Clock::now();
    PublishBurst(std::string(kRawSubject).c_str());
    if (!wait_until([&] { return raw_alone_count.load() >= kBurst; }, 30s)) return 0;
    return seconds_since(start, Clock::now());
  }

  // Seconds from the first publish on the collector's subject until the window's sample
  // reported the burst's oldest value; 0 when it did not.
  double CollectorAlone(Sink* sink) {
    plugin->sample_system(sink, 0);
    const uint64_t received = TavrellPlugin::received_values();
    const auto start = Clock::now();
    PublishBurst(TavrellPlugin::kSubject);
    if (!wait_until([&] { return TavrellPlugin::received_values() - received >= kBurst; }, 30s)) return 0;
    plugin->sample_system(sink, 1);
    const double seconds = seconds_since(start, Clock::now());
    return sink->last == "0.5" ? seconds : 0;
  }

  std::string error;
  std::unique_ptr<TavrellPlugin> plugin;
  natsConnection* raw = nullptr;
  natsConnection* publisher = nullptr;
  std::atomic<int> raw_alone_count{0};
  // What the raw subscriber takes on the collector's subject when both receive; kept here, as
  // a straggler of a failed burst may still arrive while that subscription ends.
  std::atomic<int> raw_shared_count{0};
  std::vector<std::string> messages;

 private:
  testsupport::NatsServer server_;
  natsSubscription* raw_alone_sub_ = nullptr;
  bool spk_started_ = false;
};

std::unique_ptr<Fixture> g_fixture;

Fixture* fixture(benchmark::State& state) {
  if (!g_fixture) {
    g_fixture = std::make_unique<Fixture>();
    if (!g_fixture->Setup()) g_fixture->plugin.reset();
  }
  if (!g_fixture->plugin) {
    state.SkipWithError(g_fixture->error.c_str());
    return nullptr;
  }
  return g_fixture.get();
}

void set_rates(benchmark::State& state, double tavrell_seconds, double raw_seconds) {
  if (tavrell_seconds <= 0 || raw_seconds <= 0) return;
  const double values = kBurst * static_cast<double>(state.iterations());
  state.counters["tavrell_values_per_s"] = values / tavrell_seconds;
  state.counters["raw_values_per_s"] = values / raw_seconds;
  state.counters["ratio"] = raw_seconds / tavrell_seconds;
}

void BM_TavrellAloneAgainstRawAlone(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) return;
  double raw_seconds = 0, tavrell_seconds = 0;
  Sink sink;
  bool raw_first = true;
  for (auto _ : state) {
    double raw = 0, tavrell = 0;
    if (raw_first) raw = f->RawAlone();
    tavrell = f->CollectorAlone(&sink);
    if (!raw_first) raw = f->RawAlone();
    raw_first = !raw_first;
    if (raw <= 0 || tavrell <= 0) {
      state.SkipWithError("not every value arrived");
      break;
    }
    raw_seconds += raw;
    tavrell_seconds += tavrell;
    state.SetIterationTime(tavrell);
  }
  set_rates(state, tavrell_seconds, raw_seconds);
}
BENCHMARK(BM_TavrellAloneAgainstRawAlone)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_TavrellPublishToReport(benchmark::State& state) {
  Fixture* f = fixture(state);
  if (f == nullptr) return;
  // The raw subscriber takes the collector's subject too, for this benchmark only.
  natsSubscription* raw_sub = nullptr;
  std::atomic<int>& raw_count = f->raw_shared_count;
  if (natsConnection_Subscribe(&raw_sub, f->raw, TavrellPlugin::kSubject, count, &raw_count) != NATS_OK ||
      natsConnection_Flush(f->raw) != NATS_OK) {
    natsSubscription_Destroy(raw_sub);
    return state.SkipWithError("the raw subscriber cannot take the collector's subject");
  }
  double raw_seconds = 0, tavrell_seconds = 0;
  Sink sink;
  for (auto _ : state) {
    f->plugin->sample_system(&sink, 0);
    raw_count = 0;
    const uint64_t received = TavrellPlugin::received_values();
    const auto start = Clock::now();
    f->PublishBurst(TavrellPlugin::kSubject);
    // Both receivers take the same burst; each is timed to its last value.
    Clock::time_point raw_done{}, tavrell_done{};
    const bool all = wait_until(
        [&] {
          const auto now = Clock::now();
          if (raw_done == Clock::time_point{} && raw_count.load() >= kBurst) raw_done = now;
          if (tavrell_done == Clock::time_point{} && TavrellPlugin::received_values() - received >= kBurst) {
            f->plugin->sample_system(&sink, 1);
            tavrell_done = Clock::now();
          }
          return raw_done != Clock::time_point{} && tavrell_done != Clock::time_point{};
        },
        30s);
    if (!all || sink.last != "0.5") {
      state.SkipWithError("not every value arrived");
      break;
    }
    raw_seconds += seconds_since(start, raw_done);
    tavrell_seconds += seconds_since(start, tavrell_done);
    state.SetIterationTime(seconds_since(start, tavrell_done));
  }
  set_rates(state, tavrell_seconds, raw_seconds);
  natsSubscription_Unsubscribe(raw_sub);
  natsSubscription_Destroy(raw_sub);
  natsConnection_Flush(f->raw);
}
BENCHMARK(BM_TavrellPublishToReport)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_fixture.reset();
  return 0;
}
