#include "flood_service.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace fakes {

namespace {

// How long one wait for the client may last before the service looks whether it stops.
constexpr std::chrono::milliseconds kWait{20};

}  // namespace

FloodService::FloodService(std::string head, std::string piece, size_t count, std::string tail,
                           const ServerCertificate* certificate)
    : head_(std::move(head)), piece_(std::move(piece)), tail_(std::move(tail)), count_(count) {
  if (piece_.empty()) throw std::invalid_argument("flood service: empty piece");
  size_t per_send = std::max<size_t>(1, (64u << 10) / piece_.size());
  for (size_t i = 0; i < per_send; ++i) pieces_ += piece_;
  if (certificate != nullptr) tls_ = std::make_unique<TlsServerContext>(*certificate, "flood service");

  acceptor_.start([this](int fd) { answer(fd); });
}

FloodService::~FloodService() { acceptor_.stop(); }

// Sends size bytes, waiting for room in short steps so that the service can stop; false when
// the client has gone away or the service stops.
bool FloodService::send_all(int fd, SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    if (acceptor_.stopping()) return false;
    ssize_t n = 0;
    if (ssl != nullptr) {
      // A write that finds no room for kWait returns "want write" and is made again with the
      // same bytes, as the TLS library asks.
      const int written = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (written <= 0) {
        const int e = SSL_get_error(ssl, written);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
        return false;
      }
      n = written;
    } else {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, static_cast<int>(kWait.count())) <= 0) continue;
      if (pfd.revents & (POLLERR | POLLHUP)) return false;
      n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
    }
    sent_ += static_cast<uint64_t>(n);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void FloodService::answer(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr && (ssl = tls_->Accept(fd, kWait, acceptor_)) == nullptr) {
    ::close(fd);
    return;
  }
  // Reads something of what the client sends: false when it has gone away.
  char request[4096];
  auto receive = [&] {
    for (;;) {
      if (acceptor_.stopping()) return false;
      if (ssl != nullptr) {
        const int n = SSL_read(ssl, request, sizeof request);
        if (n > 0) return true;
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return false;
      } else {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(kWait.count())) == 0) continue;
        return ::recv(fd, request, sizeof request, MSG_DONTWAIT) > 0;
      }
    }
  };
  // The request: whatever comes first is enough, the reply does not depend on it.
  if (receive() && send_all(fd, ssl, head_.data(), head_.size())) {
    size_t per_send = pieces_.size() / piece_.size();
    size_t left = count_;
    bool open = true;
    while (open && left > 0) {
      size_t now = std::min(left, per_send);
      open = send_all(fd, ssl, pieces_.data(), now * piece_.size());
      left -= now;
    }
    if (open && send_all(fd, ssl, tail_.data(), tail_.size())) {
      // Complete: wait for the client to close, so that it reads the reply to its end.
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
      while (receive()) {
      }
    }
  }
  if (ssl != nullptr) TlsServerContext::Free(ssl);
  ::close(fd);
}

}  // namespace fakes
