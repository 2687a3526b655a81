#include "tavrell/tavrell_metrics.h"

#include <exception>
#include <thread>

#include "tavrell/spk.h"
#include "tavrell/tavrell_messages.h"

std::mutex TavrellPlugin::s_lock;
std::unordered_set<std::string>& TavrellPlugin::s_registry = *new std::unordered_set<std::string>;
std::unordered_map<std::string, std::optional<std::string>>& TavrellPlugin::s_metrics =
    *new std::unordered_map<std::string, std::optional<std::string>>;
uint64_t TavrellPlugin::s_received = 0;
std::atomic<bool> TavrellPlugin::s_sample_collector_started{false};

namespace {

const char* const kCollectorContext = "TavrellPlugin::sample_collector";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TavrellPlugin::TavrellPlugin() {
  // The first object starts the collector, once per process, also when objects are made on
  // several threads at once. Its first attempt to take the receive channel runs here, on the
  // engine's thread: the engine learns of a missing connection when it makes the object (not at
  // some later moment from another thread), and a value sent right after is not missed.
  bool expected = false;
  if (!s_sample_collector_started.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<spk::Channel<spk::Bytes>> channel;
  try {
    channel = open_receiver();
  } catch (...) {
    g_taskQueue.signal(std::current_exception(), kCollectorContext);
  }
  spk::go(&TavrellPlugin::sample_collector, std::move(channel));
}

TavrellPlugin::~TavrellPlugin() = default;

std::string TavrellPlugin::get_name() { return "tavrell"; }

void TavrellPlugin::for_each_metric(const std::function<void(const std::string&)>& fn) { fn(metric_name); }

void TavrellPlugin::set_metric_parameter(const std::string& metric, const std::string& field,
                                         const std::string& value) {
  metric_name = metric;
  if (field == "kind") {
    plugin_assert(value == get_name(), kSource, kKindCheckLine,
                  get_name() + " plugin: inconsistent plugin name in invocation: " + value);
    return;
  }
  if (field == "type") {
    if (value != kDurationType) {
      throw RuntimeException("TavrellPlugin: unsupported metric type: " + quoted(value) +
                             ". Supported type is: " + quoted(kDurationType) + ".");
    }
    std::lock_guard lock(s_lock);
    if (!s_registry.insert(value).second) {
      throw RuntimeException("TavrellPlugin: multiple definitions of metric type: " + quoted(value) + ".");
    }
    metric_type = value;
    return;
  }
  throw RuntimeException("TavrellPlugin: unsupported field: " + quoted(field) +
                         ". Supported field is: " + quoted("type") + ".");
}

void TavrellPlugin::sample_system(MetricsPluginData* data, int phase) {
  if (phase == 0) return;
  std::unique_lock lock(s_lock);
  for (int check = 1;; ++check) {
    std::optional<std::string>& oldest = s_metrics[metric_type];
    if (oldest) {
      // The sink is called under s_lock; what came after the oldest value was dropped already.
      data->report_text(MetricsPlugin::Metric(metric_name), *oldest);
      oldest.reset();
      return;
    }
    if (check == kChecks) break;
    lock.unlock();
    std::this_thread::sleep_for(kCheckWait);
    lock.lock();
  }
  const size_t count = s_metrics[metric_type] ? 1 : 0;
  lock.unlock();
  throw RuntimeException("TavrellPlugin: expected single duration metric. actual number of metrics: " +
                         std::to_string(count));
}

void TavrellPlugin::collect_message(const std::vector<uint8_t>& bytes) {
  TavrellReceived message = decode_tavrell_message(bytes);
  if (!message.metric) {
    logger->error("TavrellPlugin::sample_collector(): received unknown message {} {}", message.header.msgType,
                  message.header.msgName);
    return;
  }
  std::lock_guard lock(s_lock);
  if (s_registry.count(message.metric->name) == 0) return;
  ++s_received;
  // The next sample reports the oldest value and discards the rest: a later one is discarded at
  // once instead, so a fast or hostile sender cannot grow the process.
  std::optional<std::string>& oldest = s_metrics[message.metric->name];
  if (!oldest) oldest = std::move(message.metric->value);
}

std::shared_ptr<spk::Channel<spk::Bytes>> TavrellPlugin::open_receiver() {
  if (!spk::is_nats_available()) throw RuntimeException("TavrellPlugin: nats server is not available");
  // The name may be registered already (by the engine, or an earlier attempt): no failure.
  spk::Channel<spk::Bytes>::create(kSubject, 0);
  return spk::Channel<spk::Bytes>::get_rcv_channel(kSubject);
}

void TavrellPlugin::sample_collector(std::shared_ptr<spk::Channel<spk::Bytes>> channel) {
  // The failed first attempt was reported by the constructor; the retries stay quiet.
  while (!channel) {
    std::this_thread::sleep_for(kCollectorRetry);
    try {
      channel = open_receiver();
    } catch (...) {
    }
  }
  spk::Bytes bytes;
  for (;;) {
    try {
      channel->rcv(bytes);
      collect_message(bytes);
    } catch (...) {
      g_taskQueue.signal(std::current_exception(), kCollectorContext);
    }
    bytes.clear();
  }
}

size_t TavrellPlugin::queued_values(const std::string& type) {
  std::lock_guard lock(s_lock);
  auto found = s_metrics.find(type);
  return found != s_metrics.end() && found->second ? 1 : 0;
}

uint64_t TavrellPlugin::received_values() {
  std::lock_guard lock(s_lock);
  return s_received;
}

extern "C" MetricsPlugin* create_object() { return new TavrellPlugin(); }
