#include "stalling_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace fakes {

StallingService::StallingService(Mode mode, std::chrono::milliseconds trickle_interval)
    : mode_(mode), interval_(trickle_interval) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("stalling service: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("stalling service: cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

StallingService::~StallingService() {
  stopping_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

void StallingService::serve() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] { stall(fd); });
  }
}

// Holds the connection until the peer closes it or the service stops; in trickle mode, sends
// one byte of an endless reply head at every interval.
void StallingService::stall(int fd) {
  static const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  size_t sent = 0;
  while (!stopping_) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(interval_.count()));
    if (ready > 0) {
      char buffer[4096];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;  // the peer gave up
    }
    if (mode_ == Mode::kTrickle) {
      // After the status line, an endless header line: the reply never completes.
      char byte = sent < kHead.size() ? kHead[sent] : 'x';
      if (sent == kHead.size()) byte = 'X';
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
    }
  }
  ::close(fd);
}

}  // namespace fakes
