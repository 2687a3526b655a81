/*
 * Exposes the driver's simulated PVT sensor controller as metrics. The constructor claims the
 * process-wide controller, opens it, derives each group's settings and value count from the
 * controller's info, then opens and configures one sensor handle per group and builds the metric
 * names. sample_system runs each group, reads its flat value array and reports it through the
 * metric at the same position. release undoes whatever the constructor got as far as, and the
 * destructor closes through close_check before calling it. The per-group maps are all keyed by the
 * names in group_names.
 */
#include "pvtc/pvtc_metrics.h"
#include "pvtc_sim.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The simulated controller: TS, PD and VM groups of 8, 24 and 8 instances with the signatures of
// their factor rows, identification fields 0, 3, 8 and 9938, no interrupt callback.
const pvtc_sim_params_t kSimParams = {
    3,  // groups, in slot order
    {{PVTC_SENSOR_TS, 8, 0xBB57}, {PVTC_SENSOR_PD, 24, 0xBA06}, {PVTC_SENSOR_VM, 8, 0xBC24}},
    0,
    3,
    8,
    9938,     // identification fields 0 to 3
    nullptr,  // no interrupt callback
};

// What the plug-in gives each group type: instance mask, channel argument, multi-channel (also
// the continuous flag of its runs).
struct GroupSetting {
  const char* name;
  uint32_t mask;
  uint32_t channel_arg;
  bool multi_channel;
};

// Indexed by sensor type, so row t is the setting of type t; the constructor rejects types past
// PVTC_SENSOR_DTS before indexing.
const GroupSetting kGroupSettings[] = {
    {"TS", 0xFF, 0, false},
    {"PD", 0xFFFFFF, 1, false},
    {"VM", 0xFF, 0xFFFF, true},
    {"DTS", 0xFF, 0xFFFF, true},
};

const char* const kNoThermalZone =
    "Unable to locate temperature sensor type \"x86_pkg_temp\" or \"soc_dts0\\1\" in "
    "\"/sys/class/thermal/thermal_zone#/\" directories";

// The simulated controller lives in the one register memory of the process: a second object
// would reset it under the first.
std::atomic<bool> g_controller_in_use{false};

}  // namespace

extern "C" {
alignas(4) uint8_t pvtc_sim_registers[12000] = {};
// Points the driver at its simulator transport, kSimParams and the register memory above.
const pvtc_config_t pvtc_default_config = {0, 5000, 1000, &__pvtc_sim_transport, &kSimParams, pvtc_sim_registers};
}

PVTCPlugin::PVTCPlugin() {
  // exchange returns the earlier flag: true means another object already holds the controller.
  if (g_controller_in_use.exchange(true)) {
    plugin_error("PVTC simulated controller is in use by another pvtc plugin object");
  }
  // Set before the try block, so that release gives the controller back when a later step throws.
  holds_controller_ = true;
  try {
    std::memset(&pvtc_handle, 0, sizeof pvtc_handle);
    pvtc_config = &pvtc_default_config;
    int status = pvtc_open(&pvtc_handle, pvtc_config, &pvtc_info);
    if (status != PVTC_OK) plugin_error(concat_text("PVTC open failed: ", status));
    opened_ = true;

    uint32_t ip_config = 0;
    status = pvtc_read(&pvtc_handle, 4, &ip_config);
    if (status != PVTC_OK) plugin_error(concat_text("PVTC read failed: ", status));

    // At most three groups are taken, even if the controller reports more.
    for (uint32_t k = 0; k < 3 && k < pvtc_info.groups; ++k) {
      const pvtc_info_group_t& entry = pvtc_info.group[k];
      if (entry.type > PVTC_SENSOR_DTS) {
        plugin_assert_failed(kSource, kUnsupportedTypeLine, concat_text("PVTC: unsupported sensor type: ", entry.type));
      }
      if (entry.type == PVTC_SENSOR_TS) {
        // Set before the open, so release pairs a close with the attempt even when it fails.
        feeder_user_ = true;
        if (_pvtc_feeder_open() == PVTC_FEEDER_ENOFILE) plugin_error(kNoThermalZone);
      }
      const GroupSetting& setting = kGroupSettings[entry.type];
      const std::string name = setting.name;
      group_names.push_back(name);
      group_masks[name] = setting.mask;
      group_types[name] = static_cast<pvtc_peripheral_t>(entry.type);
      group_channel_args[name] = setting.channel_arg;
      group_multi_channel[name] = setting.multi_channel;
      group_instances[name] = entry.instances;
      std::vector<uint32_t>& channels = group_channels[name];
      uint32_t& values = group_values[name];
      values = 0;
      for (uint32_t j = 0; j < entry.instances; ++j) {
        // An instance reporting 0 channels still yields one value: channels {0, 3} give {1, 3} and
        // 4 values.
        const uint32_t n = entry.channels[j] != 0 ? entry.channels[j] : 1;
        channels.push_back(n);
        values += n;
      }
    }

    for (const std::string& name : group_names) {
      // operator[] creates the entry; it is zeroed before the driver fills it.
      pvtc_sensors_t& sensor = group_sensors[name];
      std::memset(&sensor, 0, sizeof sensor);
      status = pvtc_sensor_open(&pvtc_handle, group_types[name], 0, group_masks[name], &sensor);
      if (status != PVTC_OK) plugin_error(concat_text("Opening ", name, " group failed: ", status));
      status = pvtc_sensor_configure(&sensor, kIpClock, kSensorClock, nullptr, 0, group_channel_args[name]);
      if (status != PVTC_OK) plugin_error(concat_text("Configure ", name, " group failed: ", status));
    }

    for (const std::string& name : group_names) {
      std::vector<MetricsPlugin::Metric>& metrics = group_metrics[name];
      // VM and DTS get one metric per channel ("pvtc.VM_S1_C1"); TS and PD one per instance
      // ("pvtc.TS_S1").
      const bool per_channel = group_types[name] == PVTC_SENSOR_VM || group_types[name] == PVTC_SENSOR_DTS;
      for (uint32_t i = 0; i < group_instances[name]; ++i) {
        const std::string base = concat_text("pvtc.", name, "_S", i + 1);
        if (!per_channel) {
          metrics.emplace_back(base);
          continue;
        }
        for (uint32_t c = 0; c < group_channels[name][i]; ++c) metrics.emplace_back(concat_text(base, "_C", c + 1));
      }
    }
  } catch (...) {
    // The exception leaves create_object; what was opened so far must not stay open.
    release();
    throw;
  }
}

// Sensors still in the driver's free state were never opened and are skipped.
void PVTCPlugin::release() noexcept {
  for (const std::string& name : group_names) {
    auto sensor = group_sensors.find(name);
    if (sensor != group_sensors.end() && sensor->second.state != PVTC_STATE_FREE) {
      (void)pvtc_sensor_close(&sensor->second);
    }
  }
  if (opened_) (void)pvtc_close(&pvtc_handle);
  opened_ = false;
  if (feeder_user_) (void)_pvtc_feeder_close();
  feeder_user_ = false;
  if (holds_controller_) g_controller_in_use.store(false);
  holds_controller_ = false;
}

// Clearing group_names and opened_ here leaves release only the feeder and the controller flag, so
// nothing is closed twice.
PVTCPlugin::~PVTCPlugin() {
  // A failed close is logged by close_check; its exception stays here.
  for (const std::string& name : group_names) {
    try {
      close_check(static_cast<uint32_t>(pvtc_sensor_close(&group_sensors[name])), name + " group");
    } catch (const std::exception&) {
    }
  }
  try {
    close_check(static_cast<uint32_t>(pvtc_close(&pvtc_handle)), "PVTC");
  } catch (const std::exception&) {
  }
  opened_ = false;
  group_names.clear();
  release();
}

// Status 0 logs; anything else goes to plugin_error.
void PVTCPlugin::close_check(uint32_t status, const std::string& name) {
  if (status == 0) {
    logger->info(name + " closed successfully");
    return;
  }
  plugin_error(concat_text(name, " close failed: ", status));
}

// Group order follows group_names, then the metric order of each group.
void PVTCPlugin::for_each_metric(const std::function<void(const std::string&)>& fn) {
  for (const std::string& name : group_names) {
    for (const MetricsPlugin::Metric& metric : group_metrics[name]) fn(metric.name);
  }
}

void PVTCPlugin::sample_system(MetricsPluginData* data, int phase) {
  for (const std::string& name : group_names) {
    const std::vector<MetricsPlugin::Metric>& metrics = group_metrics[name];
    // The first metric's flag stands for its whole group.
    const bool aggregated = !metrics.empty() && metrics.front().aggregated;
    if (phase == 0 && !aggregated) continue;

    pvtc_sensors_t& sensor = group_sensors[name];
    std::vector<pvtc_sensor_value_t> values(group_values[name]);
    // Multi-channel groups pass 1 to the run.
    int status = pvtc_sensor_run(&sensor, group_multi_channel[name] ? 1 : 0);
    if (status != PVTC_OK) plugin_error(concat_text("Single run on ", name, " group failed: ", status));
    status = pvtc_sensor_get_values(&sensor, values.data(), static_cast<uint32_t>(values.size()), kReadoutMode);
    if (status != PVTC_OK) plugin_error(concat_text("Failed to get values from ", name, " group: ", status));

    // v walks the flat value array in instance-then-channel order, the same order in which the
    // metrics were built.
    size_t v = 0;
    const std::vector<uint32_t>& channels = group_channels[name];
    for (uint32_t i = 0; i < group_instances[name]; ++i) {
      for (uint32_t c = 0; c < channels[i]; ++c, ++v) {
        // A record without a valid value (a faulted conversion, an unreadable host temperature)
        // is a sample without a value.
        double value = std::numeric_limits<double>::quiet_NaN();
        float converted = 0;
        if ((values[v].flags & PVTC_VALUE_VALID) != 0 &&
            pvtc_convert_raw_to_float(&sensor, 1u << i, values[v].value, &converted) == PVTC_OK) {
          value = static_cast<double>(converted);
        }
        data->report_value(metrics[v], value);
      }
    }
  }
}

// An exception from the constructor passes to the loader; release has already run.
extern "C" KNARVEL_PLUGIN_EXPORT MetricsPlugin* create_object() { return new PVTCPlugin(); }
