#pragma once

// A small performance-counter layer over the Linux MSR device (/dev/cpu/<n>/msr), CPUID and
// the sysfs CPU topology: one process-wide instance that opens the device of every online CPU,
// programs the architectural performance-monitoring registers of each core, and reads the
// core counters and the per-socket package energy.
//
// Registers used (addresses as the architecture manual gives them; see registers.h):
//   IA32_PMC0..3 0xC1..0xC4, IA32_PERFEVTSEL0..3 0x186..0x189, IA32_FIXED_CTR0 0x309
//   (instructions retired), IA32_FIXED_CTR_CTRL 0x38D, IA32_PERF_GLOBAL_CTRL 0x38F,
//   MSR_RAPL_POWER_UNIT 0x606 (energy unit 2^-ESU J, ESU in bits 12:8), MSR_PKG_ENERGY_STATUS
//   0x611 (32-bit package energy counter).
//
// Threads: getCoreCounterState may run for different cores at once; each energy counter has a
// lock of its own. Creating, programming, resetting, cleaning up and deleting the instance are
// for one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#define PCM_API __attribute__((visibility("default")))

namespace pcm {

// The most general-purpose counters a core state holds.
constexpr uint32_t kMaxCustomCoreEvents = 8;

// The counters of one core, read together: instructions retired (fixed counter 0) and the
// general-purpose counters of the programmed events. A default-constructed state holds zeros.
// Counter values are the registers' raw contents; differences are the caller's.
class PCM_API CoreCounterState {
 public:
  uint64_t instructionsRetired() const { return instructions_retired_; }
  // Count of programmed event i (0 for an event that was not programmed or i out of range).
  uint64_t customEventCount(uint32_t i) const { return i < kMaxCustomCoreEvents ? events_[i] : 0; }

 private:
  friend class PCM;
  uint64_t instructions_retired_ = 0;
  std::array<uint64_t, kMaxCustomCoreEvents> events_{};
};

// The energy counters of one socket, in energy units (PCM::getJoulesPerEnergyUnit), widened
// to 64 bits. A default-constructed state holds zeros.
class PCM_API ServerUncoreCounterState {
 public:
  uint64_t packageEnergy() const { return package_energy_; }
  uint64_t dramEnergy() const { return dram_energy_; }
  void setPackageEnergy(uint64_t units) { package_energy_ = units; }
  void setDramEnergy(uint64_t units) { dram_energy_ = units; }

 private:
  uint64_t package_energy_ = 0;
  uint64_t dram_energy_ = 0;
};

// A 32-bit hardware energy counter of one socket, widened to 64 bits: each read adds the
// counter's advance since the previous read, so it must be read at least once per wrap
// (about an hour at 60 W with the usual unit). Reads of one counter are serialised.
class PCM_API EnergyCounter {
 public:
  EnergyCounter(int device, uint32_t address, uint64_t first_raw);
  EnergyCounter(const EnergyCounter&) = delete;
  EnergyCounter& operator=(const EnergyCounter&) = delete;
  // The widened value; the last one again when the register cannot be read.
  uint64_t read();

 private:
  std::mutex mutex_;
  int device_;
  uint32_t address_;
  uint64_t last_raw_;
  uint64_t total_;
};

// What program() sets up in the extended custom core events mode.
struct CustomCoreEventSetup {
  // IA32_FIXED_CTR_CTRL value; null: the default, fixed counter 0 counting in user and kernel mode.
  const uint64_t* fixed_counter_control = nullptr;
  // Number of general-purpose counters to program (at most getMaxCustomCoreEvents).
  uint32_t general_counters = 0;
  // general_counters IA32_PERFEVTSEL values.
  const uint64_t* event_selects = nullptr;
  // Off-core response values; only 0 (none) is supported.
  std::array<uint64_t, 2> offcore_response{};
};

class PCM_API PCM {
 public:
  enum ErrorCode { Success = 0, MSRAccessDenied = 1, PMUBusy = 2, UnknownError = 3 };
  enum ProgramMode { EXT_CUSTOM_CORE_EVENTS = 1 };

  // The process-wide instance, created at the first call after the previous one was deleted.
  // Creation looks up the online CPUs and their sockets, opens the MSR device of each for
  // reading and writing, reads the energy unit and the energy counters. It never fails:
  // good() tells whether the devices could be opened.
  static PCM* getInstance();
  // Closes the devices; the next getInstance creates a new instance.
  ~PCM();
  PCM(const PCM&) = delete;
  PCM& operator=(const PCM&) = delete;

  // True when at least one CPU was found and the MSR device of every online CPU is open.
  bool good() const { return good_; }
  // Why good() is false ("" when it is true), for example "cannot open /dev/cpu/0/msr: ...".
  const std::string& errorText() const { return error_text_; }

  // True when a general-purpose counter of some core is enabled by someone other than this
  // instance: programming would take it away from its user.
  bool pmuBusy() const;
  // Switches every counter of every core off (event selects, fixed counter control, global
  // control); counter values are left as they are. Forgets this instance's own programming.
  void resetPMU();
  // Number of general-purpose counters per core (CPUID leaf 0xA), at most kMaxCustomCoreEvents;
  // 0 when the processor reports no architectural performance monitoring.
  int32_t getMaxCustomCoreEvents() const { return max_custom_events_; }
  // Programs every core. Only EXT_CUSTOM_CORE_EVENTS with a non-null setup is accepted
  // (UnknownError otherwise, also for more counters than there are or a non-zero off-core
  // response). MSRAccessDenied: good() is false or the device refused a write for lack of
  // rights; PMUBusy: pmuBusy(); UnknownError: a register could not be written otherwise.
  ErrorCode program(ProgramMode mode, const CustomCoreEventSetup* setup);
  // Switches this instance's programming off again (nothing when it programmed nothing).
  void cleanup();

  // The processor's brand text (CPUID 0x80000002..4) without surrounding blanks.
  std::string getCPUBrandString() const;
  // The micro-architecture name of a model number of family 6 (-1: this processor's model),
  // "unknown" when there is none.
  std::string getUArchCodename(int32_t cpu_model = -1) const;

  uint32_t getNumSockets() const { return sockets_; }
  // Energy-counter units to joules: 2^-ESU (MSR_RAPL_POWER_UNIT bits 12:8); 0 when unread.
  double getJoulesPerEnergyUnit() const { return joules_per_unit_; }
  // The package and DRAM energy counters of a socket; null when the instance has none for it
  // (this layer keeps no DRAM counters).
  EnergyCounter* packageEnergyCounter(uint32_t socket) const;
  EnergyCounter* dramEnergyCounter(uint32_t socket) const;

  // The counters of one core (a CPU number); zeros for a CPU without an open device.
  CoreCounterState coreCounterState(uint32_t core) const;

 private:
  PCM();
  struct Cpu;
  // Writes (address, value) pairs in order on every CPU; Success or the first failure's code.
  ErrorCode writeEveryCpu(const std::vector<std::pair<uint32_t, uint64_t>>& writes) const;

  bool good_ = false;
  std::string error_text_;
  std::vector<Cpu> cpus_;  // by CPU number; entries without a device for CPUs not online
  uint32_t sockets_ = 0;
  uint32_t family_ = 0;
  uint32_t model_ = 0;
  std::string brand_;
  int32_t max_custom_events_ = 0;
  uint32_t programmed_events_ = 0;
  bool programmed_ = false;
  double joules_per_unit_ = 0;
  std::vector<std::unique_ptr<EnergyCounter>> package_energy_;  // by socket; null: none
};

// The counters of one core through the process-wide instance.
PCM_API CoreCounterState getCoreCounterState(uint32_t core);

}  // namespace pcm
