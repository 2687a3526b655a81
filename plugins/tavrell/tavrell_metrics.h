#pragma once

// Tavrell plug-in: reports durations that an instrumented application measures itself and
// publishes as Tavrell metric messages (type 209) on "TavrMetricsCollector". One collector
// thread per process receives them through the spk layer (the process's connection, opened by
// the engine) and queues each value under its metric type; a sample at the end of a window
// reports the oldest value queued for the object's type, as text, and discards the rest.
//
// One object carries one metric; the type "duration" can be defined by one object per process.
// The registry and the queues outlive the objects. Since a sample reports only the oldest value,
// a queue keeps just that one: later values are dropped as they arrive, until the next sample.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/metrics_plugin.h"
#include "tavrell/spk_channel.h"

class TavrellPlugin : public MetricsPlugin {
 public:
  // The "kind" assertion.
  static constexpr const char* kSource = "tavrell_metrics";
  static constexpr int kKindCheckLine = 60;

  static constexpr const char* kSubject = "TavrMetricsCollector";
  static constexpr const char* kDurationType = "duration";
  // A sample checks for a value up to kChecks times, kCheckWait apart (about one second).
  static constexpr int kChecks = 21;
  static constexpr std::chrono::milliseconds kCheckWait{50};
  // Pause before the collector tries again to start, when the process has no connection yet.
  static constexpr std::chrono::milliseconds kCollectorRetry{1000};

  TavrellPlugin();
  ~TavrellPlugin() override;

  void set_metric_parameter(const std::string& metric, const std::string& field, const std::string& value) override;
  // Phase 0 returns at once, without locking, reporting or waiting. Any other phase reports the
  // oldest value queued for the object's type, whenever it arrived (also between windows and
  // during phase 0), and discards the rest.
  void sample_system(MetricsPluginData* data, int phase) override;
  void for_each_metric(const std::function<void(const std::string&)>& fn) override;
  std::string get_name() override;

  // The collector thread's body: receives Tavrell messages on channel for ever. Without a
  // channel (the process had no NATS connection when the first object was made) it first tries
  // again every kCollectorRetry to take the receive channel. Failures never end the process:
  // they go to the engine (TaskQueue::signal), and a message that does not decode is skipped.
  static void sample_collector(std::shared_ptr<spk::Channel<spk::Bytes>> channel);
  // Handles one received message (decodes, queues or logs); throws RuntimeException for bytes
  // that do not decode.
  static void collect_message(const std::vector<uint8_t>& bytes);

  // The number of values queued for a type: 0 or 1 (tests and benchmarks).
  static size_t queued_values(const std::string& type);
  // Values of defined types that the collector took since the process started, queued or
  // dropped (tests and benchmarks).
  static uint64_t received_values();

 private:
  // Registers the collector's name and takes its receive channel (which subscribes it); throws
  // RuntimeException when the process has no NATS connection.
  static std::shared_ptr<spk::Channel<spk::Bytes>> open_receiver();

  std::string metric_name;
  std::string metric_type;

  // Process-wide; guarded by s_lock. Never destroyed: the collector thread may still use them
  // while the process exits. s_metrics holds the oldest value of each type that is waiting for
  // a sample (none when nothing waits): memory stays bounded however fast values come, also for
  // a type whose object is gone.
  static std::mutex s_lock;
  static std::unordered_set<std::string>& s_registry;
  static std::unordered_map<std::string, std::optional<std::string>>& s_metrics;
  static uint64_t s_received;
  static std::atomic<bool> s_sample_collector_started;
};
