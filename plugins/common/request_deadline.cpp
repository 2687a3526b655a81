#include "common/request_deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

void RequestDeadline::watch_socket(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = copy;
  if (expired_ && socket_ >= 0) ::shutdown(socket_, SHUT_RD);
}

bool RequestDeadline::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void RequestDeadline::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, limit_, [this] { return finished_; })) return;
  expired_ = true;
  // Ends a blocked handshake step or read of the request at once (it reads end of file). Only
  // the reading side: a write to a socket shut for writing would raise SIGPIPE in the host.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RD);
}
