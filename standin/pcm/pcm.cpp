/*
 * Implements the process-wide counter instance. Construction reads the sysfs topology and CPUID,
 * opens one MSR device per online CPU, and creates a widened package-energy counter per socket
 * from the lowest-numbered CPU of that socket. program and resetPMU build lists of register writes
 * and apply them in order to every open CPU; coreCounterState reads the fixed counter and the
 * programmed general-purpose counters of one CPU. The programmed_ flag ties these together:
 * pmuBusy ignores enabled counters while it is set, cleanup resets only when it is set, and
 * programmed_events_ limits what coreCounterState reads.
 */
#include "pcm/pcm.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "control.h"
#include "cpu_identity.h"
#include "msr_device.h"
#include "registers.h"
#include "topology.h"

namespace pcm {

namespace {

// Guards instance() for getInstance and the destructor.
std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The current instance or null; the destructor sets it back to null, so the next getInstance
// creates a fresh one.
PCM*& instance() {
  static PCM* pointer = nullptr;
  return pointer;
}

// Permission errors from the device become MSRAccessDenied; every other errno becomes
// UnknownError.
PCM::ErrorCode write_failure(int error) {
  return error == EPERM || error == EACCES ? PCM::MSRAccessDenied : PCM::UnknownError;
}

}  // namespace

// One entry per CPU number; a CPU that is not online keeps an unopened device and socket 0.
struct PCM::Cpu {
  MsrDevice device;
  uint32_t socket = 0;
};

EnergyCounter::EnergyCounter(int device, uint32_t address, uint64_t first_raw)
    : device_(device), address_(address), last_raw_(first_raw), total_(first_raw) {}

uint64_t EnergyCounter::read() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t value;
  // A failed read leaves last_raw_ as it was, so the next good read still covers the whole
  // advance.
  if (read_msr(device_, address_, value) != 0) return total_;
  // Worked example: last_raw_ 0xFFFFFFF0 and raw 0x10 give a 64-bit difference that the 32-bit
  // mask turns into 0x20, so total_ grows by 32 units across the wrap.
  const uint64_t raw = reg::get(value, reg::pkg_energy_status::kEnergy);
  // The 32-bit counter may have wrapped once since the last read.
  total_ += (raw - last_raw_) & reg::pkg_energy_status::kEnergy.mask();
  last_raw_ = raw;
  return total_;
}

PCM* PCM::getInstance() {
  std::lock_guard<std::mutex> lock(instance_mutex());
  // Creation happens under the lock, so concurrent first calls build only one instance.
  if (instance() == nullptr) instance() = new PCM();
  return instance();
}

PCM::PCM() {
  const std::string root = file_root();
  const Topology topology = read_topology(root);
  const CpuIdentity identity = read_cpu_identity();
  family_ = identity.family;
  model_ = identity.model;
  brand_ = identity.brand;
  if (identity.perfmon_version >= 1)
    max_custom_events_ = static_cast<int32_t>(std::min(identity.general_counters, kMaxCustomCoreEvents));
  sockets_ = topology.sockets;
  if (topology.online.empty()) {
    error_text_ = "no online CPU in " + root + "/sys/devices/system/cpu";
    return;
  }

  // Sized by the highest online CPU number plus one, since online is in CPU-number order; gaps in
  // the numbering stay unopened.
  cpus_.resize(topology.online.back().cpu + 1);
  for (const auto& place : topology.online) {
    const std::string path = root + "/dev/cpu/" + std::to_string(place.cpu) + "/msr";
    Cpu& cpu = cpus_[place.cpu];
    cpu.socket = place.socket;
    // Only the first open failure is recorded, but every CPU is still tried.
    if (int error = cpu.device.open(path); error != 0 && error_text_.empty())
      error_text_ = "cannot open " + path + ": " + std::strerror(error);
  }
  good_ = error_text_.empty();
  if (!good_) return;

  // The energy unit is the same on every socket; a processor without one has no energy counters.
  package_energy_.resize(sockets_);
  uint64_t unit;
  // Socket 0 has a first CPU because online is non-empty here; when the unit register cannot be
  // read, joules_per_unit_ stays 0 and every socket keeps a null counter.
  if (cpus_[topology.first_cpu_of_socket[0]].device.read(reg::MSR_RAPL_POWER_UNIT, unit) != 0) return;
  // Example: an ESU of 14 gives 2^-14 J, about 61 microjoules per unit.
  joules_per_unit_ = std::ldexp(1.0, -static_cast<int>(reg::get(unit, reg::rapl_power_unit::kEnergyStatusUnits)));
  for (uint32_t socket = 0; socket < sockets_; ++socket) {
    const MsrDevice& device = cpus_[topology.first_cpu_of_socket[socket]].device;
    uint64_t raw;
    if (device.read(reg::MSR_PKG_ENERGY_STATUS, raw) != 0) continue;
    // The counter borrows the descriptor of the socket's first CPU, so it works only while this
    // instance's devices are open; the first value serves as both the starting total and the
    // reference for wrapping.
    package_energy_[socket] = std::make_unique<EnergyCounter>(device.fd(), reg::MSR_PKG_ENERGY_STATUS,
                                                              reg::get(raw, reg::pkg_energy_status::kEnergy));
  }
}

PCM::~PCM() {
  std::lock_guard<std::mutex> lock(instance_mutex());
  // Only the current instance clears the pointer; the devices close in their own destructors after
  // this body.
  if (instance() == this) instance() = nullptr;
}

bool PCM::pmuBusy() const {
  // While this instance has programmed the counters, their enable bits are its own and do not
  // count as busy.
  if (!good_ || programmed_) return false;
  for (const Cpu& cpu : cpus_) {
    if (!cpu.device.is_open()) continue;
    for (int32_t i = 0; i < max_custom_events_; ++i) {
      uint64_t select;
      // A register that cannot be read is not taken as busy.
      if (cpu.device.read(reg::IA32_PERFEVTSEL0 + static_cast<uint32_t>(i), select) == 0 &&
          reg::get(select, reg::perfevtsel::kEnable) != 0)
        return true;
    }
  }
  return false;
}

PCM::ErrorCode PCM::writeEveryCpu(const std::vector<std::pair<uint32_t, uint64_t>>& writes) const {
  for (const Cpu& cpu : cpus_) {
    if (!cpu.device.is_open()) continue;
    // Stops at the first failing write, so the CPUs before it are fully written and the failing
    // CPU only partly.
    for (const auto& [address, value] : writes)
      if (int error = cpu.device.write(address, value); error != 0) return write_failure(error);
  }
  return Success;
}

void PCM::resetPMU() {
  // Global control first, so that nothing counts while the rest is switched off.
  std::vector<std::pair<uint32_t, uint64_t>> writes = {{reg::IA32_PERF_GLOBAL_CTRL, 0}};
  // Only the counters CPUID reports are cleared, at most kMaxCustomCoreEvents of them.
  for (int32_t i = 0; i < max_custom_events_; ++i) writes.emplace_back(reg::IA32_PERFEVTSEL0 + i, 0);
  writes.emplace_back(reg::IA32_FIXED_CTR_CTRL, 0);
  // A register that cannot be written is left: there is nothing better to do here.
  for (const Cpu& cpu : cpus_)
    if (cpu.device.is_open())
      for (const auto& [address, value] : writes) cpu.device.write(address, value);
  programmed_ = false;
  programmed_events_ = 0;
}

PCM::ErrorCode PCM::program(ProgramMode mode, const CustomCoreEventSetup* setup) {
  // Checks run in this order: mode and setup, open devices, counter count and event selects,
  // off-core response, then busy counters.
  if (mode != EXT_CUSTOM_CORE_EVENTS || setup == nullptr) return UnknownError;
  if (!good_) return MSRAccessDenied;
  const uint32_t n = setup->general_counters;
  if (n > static_cast<uint32_t>(std::max(max_custom_events_, 0)) || (n > 0 && setup->event_selects == nullptr) ||
      setup->offcore_response[0] != 0 || setup->offcore_response[1] != 0)
    return UnknownError;
  if (pmuBusy()) return PMUBusy;

  const uint64_t fixed = setup->fixed_counter_control != nullptr
                             ? *setup->fixed_counter_control
                             : reg::put(0, reg::fixed_ctr_ctrl::kCounter0Enable, reg::fixed_ctr_ctrl::kKernelAndUser);
  uint64_t global = reg::put(0, reg::perf_global_ctrl::kFixedCounter0, 1);
  // Example: n = 2 gives 0x3 in the low bits plus bit 32 for fixed counter 0, so global is
  // 0x100000003.
  global = reg::put(global, reg::perf_global_ctrl::generalCounters(n), (uint64_t{1} << n) - 1);

  // Off while the counters are set up, enabled at the end.
  std::vector<std::pair<uint32_t, uint64_t>> writes = {{reg::IA32_PERF_GLOBAL_CTRL, 0}};
  for (uint32_t i = 0; i < n; ++i) writes.emplace_back(reg::IA32_PERFEVTSEL0 + i, setup->event_selects[i]);
  writes.emplace_back(reg::IA32_FIXED_CTR_CTRL, fixed);
  writes.emplace_back(reg::IA32_PERF_GLOBAL_CTRL, global);
  programmed_ = true;  // from here on the counters are this instance's, even half set up
  programmed_events_ = n;
  ErrorCode result = writeEveryCpu(writes);
  // A failure switches every CPU off again, including those already written, and the first
  // failure's code is still returned.
  if (result != Success) resetPMU();
  return result;
}

void PCM::cleanup() {
  // Without programming of its own, this leaves counters enabled by someone else untouched.
  if (programmed_) resetPMU();
}

std::string PCM::getCPUBrandString() const { return brand_; }

std::string PCM::getUArchCodename(int32_t cpu_model) const {
  // A negative argument selects this processor's model; the family is always this processor's.
  return uarch_codename(family_, cpu_model < 0 ? model_ : static_cast<uint32_t>(cpu_model));
}

EnergyCounter* PCM::packageEnergyCounter(uint32_t socket) const {
  return socket < package_energy_.size() ? package_energy_[socket].get() : nullptr;
}

// No DRAM counter is kept, so this is null for every socket.
EnergyCounter* PCM::dramEnergyCounter(uint32_t) const { return nullptr; }

CoreCounterState PCM::coreCounterState(uint32_t core) const {
  CoreCounterState state;
  // An out-of-range CPU number or an unopened device gives all zeros.
  if (core >= cpus_.size() || !cpus_[core].device.is_open()) return state;
  const MsrDevice& device = cpus_[core].device;
  uint64_t value;
  if (device.read(reg::IA32_FIXED_CTR0, value) == 0) state.instructions_retired_ = value;
  // Only as many counters as the current programming set up are read, none after resetPMU; a
  // failed read leaves that entry at 0.
  for (uint32_t i = 0; i < programmed_events_; ++i)
    if (device.read(reg::IA32_PMC0 + i, value) == 0) state.events_[i] = value;
  return state;
}

// Goes through getInstance, which creates the instance on first use.
CoreCounterState getCoreCounterState(uint32_t core) { return PCM::getInstance()->coreCounterState(core); }

}  // namespace pcm
