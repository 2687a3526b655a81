#include "common/request_deadline.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace {

// How often the helper thread counts the bytes of a request with an overhead bound. Between two
// counts the client reads on: at loopback speed a few megabytes at most.
constexpr std::chrono::milliseconds kCountInterval{10};

}  // namespace

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit, size_t max_overhead)
    : limit_(limit), max_overhead_(max_overhead), thread_([this] { run(); }) {}

RequestDeadline::~RequestDeadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

void RequestDeadline::watch_socket(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = copy;
  if ((expired_ || overhead_exceeded_) && socket_ >= 0) ::shutdown(socket_, SHUT_RD);
}

bool RequestDeadline::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

bool RequestDeadline::overhead_exceeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!overhead_exceeded_ && overhead_over_bound()) overhead_exceeded_ = true;
  return overhead_exceeded_;
}

bool RequestDeadline::overhead_over_bound() const {
  if (max_overhead_ == 0 || socket_ < 0) return false;
  // What the client has taken from the socket: all it received, less what still waits unread.
  // Asked in this order, and the body count last, a byte that arrives or is read in between
  // makes the count smaller, never larger.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;  // not TCP, or a kernel that does not count
  int unread = 0;
  if (::ioctl(socket_, FIONREAD, &unread) != 0 || unread < 0) return false;
  uint64_t received = info.tcpi_bytes_received;
  uint64_t taken = received > static_cast<uint64_t>(unread) ? received - static_cast<uint64_t>(unread) : 0;
  uint64_t body = body_bytes_.load(std::memory_order_relaxed);
  return taken > body && taken - body > max_overhead_;
}

void RequestDeadline::run() {
  auto end = std::chrono::steady_clock::now() + limit_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto wake_at = end;
    if (max_overhead_ != 0) wake_at = std::min(end, std::chrono::steady_clock::now() + kCountInterval);
    if (wake_.wait_until(lock, wake_at, [this] { return finished_; })) return;
    if (std::chrono::steady_clock::now() >= end) {
      expired_ = true;
    } else if (overhead_over_bound()) {
      overhead_exceeded_ = true;
    } else {
      continue;
    }
    // Ends a blocked handshake step or read of the request at once (it reads end of file).
    // Only the reading side: a write to a socket shut for writing would raise SIGPIPE in the
    // host.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RD);
    return;
  }
}
