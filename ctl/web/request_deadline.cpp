#include "web/request_deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace web {

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { run(); }) {}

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
  if (expired_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool RequestDeadline::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void RequestDeadline::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, limit_, [this] { return finished_; })) return;
  expired_ = true;
  // Both directions: a read then sees the end of the stream at once, and a send that waits
  // for a service that does not read the request fails (EPIPE) instead of waiting on.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

}  // namespace web
