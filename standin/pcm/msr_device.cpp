/*
 * Wraps one MSR device descriptor with move-only ownership and reads or writes eight bytes, using
 * the register address as the file offset and retrying calls interrupted by signals.
 */
#include "msr_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pcm {

MsrDevice::~MsrDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object is left with -1, so its destructor closes nothing.
MsrDevice::MsrDevice(MsrDevice&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MsrDevice& MsrDevice::operator=(MsrDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// On failure any descriptor already open stays open and in use.
int MsrDevice::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return 0;
}

int read_msr(int fd, uint32_t address, uint64_t& value) {
  for (;;) {
    ssize_t n = ::pread(fd, &value, sizeof value, address);
    if (n == static_cast<ssize_t>(sizeof value)) return 0;
    // An interrupted call is repeated at the same offset; any other error returns its errno.
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EIO;
  }
}

int MsrDevice::read(uint32_t address, uint64_t& value) const { return read_msr(fd_, address, value); }

int MsrDevice::write(uint32_t address, uint64_t value) const {
  for (;;) {
    ssize_t n = ::pwrite(fd_, &value, sizeof value, address);
    if (n == static_cast<ssize_t>(sizeof value)) return 0;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EIO;
  }
}

}  // namespace pcm
