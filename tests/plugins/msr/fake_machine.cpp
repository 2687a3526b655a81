/*
 * Builds a throwaway root tree that imitates a machine with the given numbers of CPUs and sockets:
 * CPU range and topology files under sys, a matching proc/cpuinfo, an nmi_watchdog setting, and
 * one regular file per CPU under dev/cpu in place of its MSR device. A register is an 8-byte value
 * at the file offset equal to its address, so set_msr and msr reach it with pwrite and pread, as
 * the device is addressed. The setters change the tree after construction, and refuse_writes and
 * fail_writes swap a CPU's file for a symlink whose writes fail. FakeCpuid returns a cpuid
 * callback for the vendor, model, counter and brand leaves.
 */
#include "fake_machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace msrtest {

namespace fs = std::filesystem;

FakeMachine::FakeMachine(uint32_t cpus, uint32_t sockets) : cpus_(cpus), sockets_(sockets) {
  // With 4 CPUs the range is "0-3", written alike to possible, present and online.
  const std::string range = "0-" + std::to_string(cpus - 1) + "\n";
  for (const char* file : {"possible", "present", "online"})
    dir_.write("sys/devices/system/cpu/" + std::string(file), range);
  std::string cpuinfo;
  for (uint32_t cpu = 0; cpu < cpus; ++cpu) {
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu);
    const std::string package = std::to_string(socket_of(cpu));
    dir_.write(dir + "/topology/physical_package_id", package + "\n");
    dir_.write(dir + "/topology/core_id", std::to_string(cpu) + "\n");
    // Only CPUs above 0 get their own online file; cpu0 has none.
    if (cpu > 0) dir_.write(dir + "/online", "1\n");
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\nphysical id\t: " + package +
               "\ncore id\t\t: " + std::to_string(cpu) + "\n\n";
    // The file starts empty; the writes below grow it to each register's offset, and the bytes
    // skipped in between read back as zero.
    dir_.write("dev/cpu/" + std::to_string(cpu) + "/msr", "");
    // The energy unit is placed from bit 8 upward in the power-unit register.
    set_msr(cpu, kRaplPowerUnit, kEnergyStatusUnits << 8 | 0x3);
    set_msr(cpu, kPkgEnergyStatus, 0);
  }
  dir_.write("proc/cpuinfo", cpuinfo);
  dir_.write("proc/sys/kernel/nmi_watchdog", "0\n");
}

FakeMachine::~FakeMachine() {
  if (sealed_ >= 0) ::close(sealed_);
}

std::string FakeMachine::msr_path(uint32_t cpu) const {
  return dir_.path() + "/dev/cpu/" + std::to_string(cpu) + "/msr";
}

void FakeMachine::set_msr(uint32_t cpu, uint32_t address, uint64_t value) const {
  int fd = ::open(msr_path(cpu).c_str(), O_WRONLY | O_CLOEXEC);
  // Throws when the file cannot be opened or fewer than 8 bytes are written.
  if (fd < 0 || ::pwrite(fd, &value, sizeof value, address) != sizeof value)
    throw std::runtime_error("cannot write " + msr_path(cpu) + ": " + std::strerror(errno));
  ::close(fd);
}

uint64_t FakeMachine::msr(uint32_t cpu, uint32_t address) const {
  uint64_t value = 0;
  int fd = ::open(msr_path(cpu).c_str(), O_RDONLY | O_CLOEXEC);
  // A register past the end of the file gives a short read, which throws like a failed open.
  if (fd < 0 || ::pread(fd, &value, sizeof value, address) != sizeof value)
    throw std::runtime_error("cannot read " + msr_path(cpu) + ": " + std::strerror(errno));
  ::close(fd);
  return value;
}

void FakeMachine::set_counter_bytes(uint32_t cpu, std::array<uint8_t, 4> bytes) const {
  // Ascending, each write's zero bytes overwritten by the next: byte i at 0xC1 + i, zeros after.
  for (uint32_t i = 0; i < bytes.size(); ++i) set_msr(cpu, kPmc0 + i, bytes[i]);
}

void FakeMachine::set_energy(uint32_t socket, uint32_t units) const {
  // Each CPU of the socket gets the same value, so a reader of any one of them sees it.
  for (uint32_t cpu = 0; cpu < cpus_; ++cpu)
    if (socket_of(cpu) == socket) set_msr(cpu, kPkgEnergyStatus, units);
}

void FakeMachine::set_watchdog(const std::string& text) const { dir_.write("proc/sys/kernel/nmi_watchdog", text); }

std::string FakeMachine::watchdog() const { return testsupport::ReadFile(root() + "/proc/sys/kernel/nmi_watchdog"); }

void FakeMachine::remove_msr(uint32_t cpu) const { fs::remove(msr_path(cpu)); }

void FakeMachine::refuse_writes(uint32_t cpu) {
  // A write-sealed memory file opens for writing but refuses every write with EPERM, as the
  // device does when the kernel does not allow writes to MSRs.
  if (sealed_ < 0) {
    // Made once and shared by every CPU refused later; the destructor closes it, and the symlinks
    // stop resolving then.
    sealed_ = ::memfd_create("msr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (sealed_ < 0 || ::ftruncate(sealed_, 0x1000) != 0 || ::fcntl(sealed_, F_ADD_SEALS, F_SEAL_WRITE) != 0)
      throw std::runtime_error(std::string("cannot make a sealed file: ") + std::strerror(errno));
  }
  remove_msr(cpu);
  // The link goes through this process's descriptor table, so opening the path reopens the sealed
  // memory file.
  fs::create_symlink("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed_), msr_path(cpu));
}

void FakeMachine::fail_writes(uint32_t cpu) const {
  remove_msr(cpu);
  // Writes to /dev/full fail with ENOSPC, a different error from the EPERM of refuse_writes.
  fs::create_symlink("/dev/full", msr_path(cpu));
}

pcm_control::Cpuid FakeCpuid(uint32_t counters, const std::string& brand, uint32_t model) {
  return [=](uint32_t leaf, uint32_t) {
    pcm_control::CpuidRegisters r;
    auto text = [](const char* four) {
      uint32_t word;
      std::memcpy(&word, four, 4);
      return word;
    };
    if (leaf == 0) {
      r.eax = 0xA;
      r.ebx = text("Genu"), r.edx = text("ineI"), r.ecx = text("ntel");
    } else if (leaf == 1) {
      // Family 6 sits in bits 8 to 11, the low model nibble in bits 4 to 7 and the high nibble in
      // bits 16 to 19; model 0x55 gives 0x50650.
      r.eax = (model >> 4) << 16 | 6 << 8 | (model & 0xF) << 4;
    } else if (leaf == 0xA) {
      // The counter count sits in bits 8 to 15.
      r.eax = 48 << 16 | counters << 8 | 4;  // version 4, 48-bit counters
    } else if (leaf == 0x80000000) {
      // The highest extended leaf, so a caller reads all three brand leaves.
      r.eax = 0x80000004;
    } else if (leaf >= 0x80000002 && leaf <= 0x80000004) {
      char chunk[16] = {};
      std::string padded = brand;
      padded.resize(48, '\0');
      // The brand is padded with zeros to 48 bytes, and each of the three leaves returns its own
      // 16-byte slice in eax, ebx, ecx, edx order.
      std::memcpy(chunk, padded.data() + (leaf - 0x80000002) * 16, 16);
      std::memcpy(&r.eax, chunk, 4), std::memcpy(&r.ebx, chunk + 4, 4);
      std::memcpy(&r.ecx, chunk + 8, 4), std::memcpy(&r.edx, chunk + 12, 4);
    }
    return r;
  };
}

}  // namespace msrtest
