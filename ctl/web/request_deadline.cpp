#include "web/request_deadline.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace web {

namespace {

// How often the helper thread counts the bytes of a request with an overhead bound. Between two
// counts the client reads on: at loopback speed a few megabytes at most.
constexpr std::chrono::milliseconds kCountInterval{10};

}  // namespace

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit, size_t maxOverhead)
    : limit_(limit), maxOverhead_(maxOverhead), thread_([this] { run(); }) {}

RequestDeadline::~RequestDeadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

void RequestDeadline::WatchSocket(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = copy;
  if ((expired_ || overheadExceeded_) && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool RequestDeadline::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

bool RequestDeadline::OverheadExceeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!overheadExceeded_ && overheadOverBound()) overheadExceeded_ = true;
  return overheadExceeded_;
}

bool RequestDeadline::overheadOverBound() const {
  if (maxOverhead_ == 0 || socket_ < 0) return false;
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
  const uint64_t received = info.tcpi_bytes_received;
  const uint64_t taken = received > static_cast<uint64_t>(unread) ? received - static_cast<uint64_t>(unread) : 0;
  const uint64_t body = bodyBytes_.load(std::memory_order_relaxed);
  return taken > body && taken - body > maxOverhead_;
}

void RequestDeadline::run() {
  const auto end = std::chrono::steady_clock::now() + limit_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto wakeAt = end;
    if (maxOverhead_ != 0) wakeAt = std::min(end, std::chrono::steady_clock::now() + kCountInterval);
    if (wake_.wait_until(lock, wakeAt, [this] { return finished_; })) return;
    if (std::chrono::steady_clock::now() >= end) {
      expired_ = true;
    } else if (overheadOverBound()) {
      overheadExceeded_ = true;
    } else {
      continue;
    }
    // Both directions: a read then sees the end of the stream at once, and a send that waits
    // for a service that does not read the request fails (EPIPE) instead of waiting on.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    return;
  }
}

}  // namespace web
