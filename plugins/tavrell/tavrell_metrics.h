#pragma once

// Tavrell plug-in: reports durations that an instrumented application measures itself and
// publishes as Tavrell metric messages (type 209) on "TavrMetricsCollector". One collector
// thread per process receives them through the spk layer (the process's connection, opened by
// the engine) and queues each value under its metric type; a sample at the end of a window
// reports the oldest value queued for the object's type, as text, and discards the rest.
//
// One object carries one metric; the type "duration" can be defined by one object per process.
// The registry and the queues outlive the objects.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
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
  // Phase 0 marks the start of the window; any other phase reports the oldest value of the
  // object's type that arrived since then (all queued values when no window was started).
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

  // The number of values queued for a type (tests and benchmarks).
  static size_t queued_values(const std::string& type);

 private:
  using Clock = std::chrono::steady_clock;
  struct QueuedValue {
    std::string text;
    Clock::time_point received;
  };

  // Registers the collector's name and takes its receive channel (which subscribes it); throws
  // RuntimeException when the process has no NATS connection.
  static std::shared_ptr<spk::Channel<spk::Bytes>> open_receiver();

  std::string metric_name;
  std::string metric_type;
  std::optional<Clock::time_point> window_start;

  // Process-wide; guarded by s_lock. Never destroyed: the collector thread may still use them
  // while the process exits.
  static std::mutex s_lock;
  static std::unordered_set<std::string>& s_registry;
  static std::unordered_map<std::string, std::deque<QueuedValue>>& s_metrics;
  static std::atomic<bool> s_sample_collector_started;
};
