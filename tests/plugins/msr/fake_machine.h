#pragma once
// A fake device tree of a machine with the MSR device, for the counter layer and probe-msr:
//   dev/cpu/<n>/msr                      one regular file per CPU; the eight bytes at a
//                                        register's address are its value
//   sys/devices/system/cpu/...           cpu<n>/topology/physical_package_id, core_id, online;
//                                        possible, present, online
//   proc/cpuinfo                         processor, physical id and core id of each CPU
//   proc/sys/kernel/nmi_watchdog         "0\n" at first
// The layer reads it through pcm_control::set_root, the engine services through their file-
// system root; in a private mount namespace the folders are bound over the real paths.
//
// A regular file holds one byte per address while the device answers eight bytes at every
// address, so registers at neighbouring addresses share bytes: general-purpose counter i
// (0xC1 + i) reads as the bytes at 0xC1 + i and above. set_counter_bytes() writes one byte per
// counter, so counter i reads b[i] + 256 b[i+1] + 65536 b[i+2] + ... Registers the layer reads
// alone (0x309, 0x606, 0x611) hold full values.
#include <array>
#include <cstdint>
#include <string>

#include "pcm/pcm_control.h"
#include "support/temp_dir.h"

namespace msrtest {

// Register addresses the tests look at.
constexpr uint32_t kPmc0 = 0xC1;
constexpr uint32_t kPerfEvtSel0 = 0x186;
constexpr uint32_t kFixedCtr0 = 0x309;
constexpr uint32_t kFixedCtrCtrl = 0x38D;
constexpr uint32_t kGlobalCtrl = 0x38F;
constexpr uint32_t kRaplPowerUnit = 0x606;
constexpr uint32_t kPkgEnergyStatus = 0x611;
// Energy unit of the fake processors: 2^-16 J, so that joules come out exact.
constexpr uint64_t kEnergyStatusUnits = 16;
constexpr double kJoulesPerUnit = 1.0 / 65536;

class FakeMachine {
 public:
  // cpus CPUs; CPU i sits on package i * sockets / cpus.
  FakeMachine(uint32_t cpus, uint32_t sockets);
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const std::string& root() const { return dir_.path(); }
  uint32_t cpus() const { return cpus_; }
  uint32_t sockets() const { return sockets_; }
  uint32_t socket_of(uint32_t cpu) const { return cpu * sockets_ / cpus_; }
  std::string msr_path(uint32_t cpu) const;

  void set_msr(uint32_t cpu, uint32_t address, uint64_t value) const;
  uint64_t msr(uint32_t cpu, uint32_t address) const;
  // One byte at each general-purpose counter's address 0xC1..0xC4 (see above).
  void set_counter_bytes(uint32_t cpu, std::array<uint8_t, 4> bytes) const;
  // The package energy counter, on every CPU of the socket.
  void set_energy(uint32_t socket, uint32_t units) const;

  void set_watchdog(const std::string& text) const;
  std::string watchdog() const;

  // Device faults: no device file; writes refused for lack of rights (EPERM); writes that fail
  // otherwise (ENOSPC).
  void remove_msr(uint32_t cpu) const;
  void refuse_writes(uint32_t cpu);
  void fail_writes(uint32_t cpu) const;

 private:
  testsupport::TempDir dir_;
  uint32_t cpus_;
  uint32_t sockets_;
  int sealed_ = -1;  // the write-sealed file that refuse_writes() links to
};

// CPUID of an x86 processor of family 6, the given model and brand, with an architectural
// performance-monitoring unit of `counters` general-purpose counters.
pcm_control::Cpuid FakeCpuid(uint32_t counters, const std::string& brand = "Fake Processor 2.0GHz",
                             uint32_t model = 0x55);

}  // namespace msrtest
