#pragma once

// MSR plug-in: four core events programmed on every core through the counter layer (libpcm),
// reported per CPU with the instructions retired since the previous sample, and the package
// energy of each socket since the previous sample. While an object lives, the kernel's NMI
// watchdog (which holds a counter of its own) is off.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pcm/pcm.h"
#include "sdk/metrics_plugin.h"

class MSRPlugin : public MetricsPlugin {
 public:
  // Assertion sites (source name, line).
  static constexpr const char* kSource = "msr_metrics";
  static constexpr int kUnallocatedCpuLine = 208;
  static constexpr int kUnallocatedSocketLine = 236;

  static constexpr const char* kNmiWatchdogPath = "/proc/sys/kernel/nmi_watchdog";

  // The event selects programmed on general-purpose counters 0 to 3: event code in bits 0-7,
  // unit mask in bits 8-15, 0x43 in bits 16-23 (user mode, kernel mode, enabled).
  static constexpr std::array<uint64_t, 4> kEventSelects = {0x4383D0, 0x43015C, 0x43025C, 0x43FFC4};
  static constexpr int32_t kMaxEvents = 4;
  // A larger instruction difference can only be a counter that went backwards and wrapped.
  static constexpr uint64_t kMaxInstructionDifference = 999'999'999'999'999ULL;

  // Texts of the start-up failures (PluginException).
  static constexpr const char* kNotGoodText = "Could not instantiate PCM. Check MSR driver is loaded.";
  static constexpr const char* kAccessDeniedText = "No MSR or PCI CFG space access.";
  static constexpr const char* kPmuBusyText =
      "Performance Monitoring Unit is occupied by other application. Try to stop the application that uses PMU.";
  static constexpr const char* kUnknownErrorText = "Unknown error.";

  struct ThreadMSRData {
    std::array<pcm::CoreCounterState, 2> counter_states{};
    int32_t current_state = 0;
    int32_t previous_state = 1;
    std::vector<Metric> metrics;
  };
  struct SocketMSRData {
    std::array<pcm::ServerUncoreCounterState, 2> counter_states{};
    int32_t current_state = 0;
    int32_t previous_state = 1;
    std::vector<Metric> metrics;
  };

  // Switches the NMI watchdog off when it is on, takes the process-wide counter instance and
  // programs it; PluginException with one of the texts above when that fails, after destroy().
  // Counter readings taken here are the baseline of the first sample.
  MSRPlugin();
  ~MSRPlugin() override;

  void sample_cpu(MetricsPluginData* data, unsigned int cpu, int phase) override;
  void sample_socket(MetricsPluginData* data, unsigned int socket, int phase) override;
  void for_each_metric(const std::function<void(const std::string&)>& fn) override;
  std::string get_name() override { return "msr"; }

  // Lets go of the counter instance (the last object using it cleans it up and deletes it)
  // and switches the NMI watchdog on again when this object switched it off. Idempotent.
  void destroy();

 private:
  // Construction after the NMI watchdog step: counter instance, programming, records, baseline.
  void start();
  // The socket's energy counters now (zeros where the instance has none).
  pcm::ServerUncoreCounterState read_socket(unsigned int socket) const;

  std::vector<ThreadMSRData> threads;
  std::vector<SocketMSRData> sockets;
  std::string nmi_watchdog;  // read at construction without its line break; "0" when unreadable
  pcm::PCM* pcm = nullptr;
};
