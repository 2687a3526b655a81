#pragma once

// The Linux MSR device of one CPU (/dev/cpu/<n>/msr): eight bytes at the register's address.

#include <cstdint>
#include <string>

namespace pcm {

class MsrDevice {
 public:
  MsrDevice() = default;
  ~MsrDevice();
  MsrDevice(MsrDevice&& other) noexcept;
  MsrDevice& operator=(MsrDevice&& other) noexcept;
  MsrDevice(const MsrDevice&) = delete;
  MsrDevice& operator=(const MsrDevice&) = delete;

  // Opens path for reading and writing; 0 or the errno value.
  int open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // 0 or the errno value (EIO: the processor has no such register; a short read counts as EIO).
  int read(uint32_t address, uint64_t& value) const;
  int write(uint32_t address, uint64_t value) const;

 private:
  int fd_ = -1;
};

// The same reads on a bare descriptor, for the energy counters.
int read_msr(int fd, uint32_t address, uint64_t& value);

}  // namespace pcm
