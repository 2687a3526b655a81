#include "flood_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace fakes {

FloodService::FloodService(std::string head, std::string piece, size_t count, std::string tail)
    : head_(std::move(head)), piece_(std::move(piece)), tail_(std::move(tail)), count_(count) {
  if (piece_.empty()) throw std::invalid_argument("flood service: empty piece");
  size_t per_send = std::max<size_t>(1, (64u << 10) / piece_.size());
  for (size_t i = 0; i < per_send; ++i) pieces_ += piece_;

  acceptor_.start([this](int fd) { answer(fd); });
}

FloodService::~FloodService() { acceptor_.stop(); }

// Sends size bytes, waiting for room in short steps so that the service can stop; false when
// the client has gone away or the service stops.
bool FloodService::send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (acceptor_.stopping()) return false;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    if (pfd.revents & (POLLERR | POLLHUP)) return false;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent_ += static_cast<uint64_t>(n);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void FloodService::answer(int fd) {
  // The request: whatever comes first is enough, the reply does not depend on it.
  pollfd in{fd, POLLIN, 0};
  while (!acceptor_.stopping() && ::poll(&in, 1, 20) == 0) {
  }
  char request[4096];
  if (::recv(fd, request, sizeof request, MSG_DONTWAIT) > 0 && send_all(fd, head_.data(), head_.size())) {
    size_t per_send = pieces_.size() / piece_.size();
    size_t left = count_;
    bool open = true;
    while (open && left > 0) {
      size_t now = std::min(left, per_send);
      open = send_all(fd, pieces_.data(), now * piece_.size());
      left -= now;
    }
    if (open && send_all(fd, tail_.data(), tail_.size())) {
      // Complete: wait for the client to close, so that it reads the reply to its end.
      ::shutdown(fd, SHUT_WR);
      while (!acceptor_.stopping() && ::poll(&in, 1, 20) >= 0) {
        if (in.revents != 0 && ::recv(fd, request, sizeof request, MSG_DONTWAIT) <= 0) break;
      }
    }
  }
  ::close(fd);
}

}  // namespace fakes
