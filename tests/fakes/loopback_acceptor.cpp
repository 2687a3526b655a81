/*
 * The constructor sets up the listening socket. start() runs a polling accept loop on acceptor_
 * that starts one thread per connection. stop() tears both down, and the destructor calls it
 * before closing the socket.
 */
#include "loopback_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fakes {

LoopbackAcceptor::LoopbackAcceptor(std::string service) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(service + ": socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks the kernel for a free one, which getsockname reads back; the backlog is
  // 16.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error(service + ": cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackAcceptor::~LoopbackAcceptor() {
  stop();
  ::close(listener_);
}

void LoopbackAcceptor::start(std::function<void(int fd)> on_connection) {
  acceptor_ = std::thread([this, on_connection = std::move(on_connection)] {
    // Short polls, so that a stop is seen soon.
    while (!stopping_) {
      pollfd pfd{listener_, POLLIN, 0};
      // Timeouts, interruptions and poll errors all go back to the stopping_ check.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back(on_connection, fd);
    }
  });
}

void LoopbackAcceptor::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is joined first, so no thread can be added to workers_ while they are being
  // joined.
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace fakes
