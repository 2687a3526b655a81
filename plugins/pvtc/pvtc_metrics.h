#pragma once

// PVT plug-in: every sensor value of the driver's simulated PVT sensor controller as a metric.
// The constructor opens the controller through pvtc-driver's simulator and opens and configures
// one sensor handle per group (TS, PD, VM); each sample at the end of a window runs every group
// once, reads all its values and reports each converted to its physical value (degrees Celsius,
// hertz, volts). The TS sensors report the temperature of one of the host's thermal zones.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pvtc.h"
#include "sdk/metrics_plugin.h"

extern "C" {
// The controller configuration the plug-in opens: the driver's simulator over
// pvtc_sim_registers with the plug-in's simulator parameter block (TS 8, PD 24, VM 8).
KNARVEL_PLUGIN_EXPORT extern const pvtc_config_t pvtc_default_config;
// The register memory of the simulated controller, laid out and owned by the driver's simulator
// while a plug-in object lives.
KNARVEL_PLUGIN_EXPORT extern uint8_t pvtc_sim_registers[12000];
}

class PVTCPlugin : public MetricsPlugin {
 public:
  // Assertion site: the source name and line of the unsupported-type check.
  static constexpr const char* kSource = "pvtc_metrics";
  static constexpr int kUnsupportedTypeLine = 209;

  // Clocks and readout of every group: IP clock and sensor clock in kHz, readout mode 2 (wait
  // for every instance and channel within the driver's budget).
  static constexpr uint32_t kIpClock = 10000;
  static constexpr uint32_t kSensorClock = 5000;
  static constexpr uint32_t kReadoutMode = 2;

  // Opens the controller and its groups; raises RuntimeErrorException (logged) when the driver
  // refuses, when the host has no thermal zone for the TS sensors, or when another object of
  // this plug-in holds the simulated controller; PanicException for a group of another type.
  PVTCPlugin();
  ~PVTCPlugin() override;
  PVTCPlugin(const PVTCPlugin&) = delete;
  PVTCPlugin& operator=(const PVTCPlugin&) = delete;

  // Phase 0 samples nothing; any other phase reports every value of every group.
  void sample_system(MetricsPluginData* data, int phase) override;
  void for_each_metric(const std::function<void(const std::string&)>& fn) override;
  std::string get_name() override { return "pvtc"; }

  // Status 0 logs name + " closed successfully" at info level; any other is the error
  // name + " close failed: " + the status as an unsigned 32-bit number.
  static void close_check(uint32_t status, const std::string& name);

 private:
  // Closes what the constructor opened so far; statuses are not looked at.
  void release() noexcept;

  pvtc_t pvtc_handle;
  const pvtc_config_t* pvtc_config = nullptr;
  pvtc_info_t pvtc_info;
  std::vector<std::string> group_names;
  std::unordered_map<std::string, uint32_t> group_masks;
  std::unordered_map<std::string, pvtc_peripheral_t> group_types;
  std::unordered_map<std::string, uint32_t> group_channel_args;
  std::unordered_map<std::string, bool> group_multi_channel;
  std::unordered_map<std::string, uint32_t> group_instances;
  std::unordered_map<std::string, std::vector<uint32_t>> group_channels;
  std::unordered_map<std::string, uint32_t> group_values;
  std::unordered_map<std::string, pvtc_sensors_t> group_sensors;
  std::unordered_map<std::string, std::vector<MetricsPlugin::Metric>> group_metrics;

  // What this object holds of the process-wide state, to give back.
  bool holds_controller_ = false;  // the one simulated controller of the process
  bool opened_ = false;            // pvtc_open succeeded
  bool feeder_user_ = false;       // a _pvtc_feeder_open to pair with a _pvtc_feeder_close
};
