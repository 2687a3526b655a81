#include "stalling_service.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace fakes {

StallingService::StallingService(Mode mode, std::chrono::milliseconds trickle_interval,
                                 const ServerCertificate* certificate, std::string reply, size_t prompt)
    : mode_(mode), interval_(trickle_interval), reply_(std::move(reply)), prompt_(std::min(prompt, reply_.size())) {
  if (certificate != nullptr) tls_ = std::make_unique<TlsServerContext>(*certificate, "stalling service");
  acceptor_.start([this](int fd) {
    ++connections_;
    stall(fd);
  });
}

StallingService::~StallingService() { acceptor_.stop(); }

// Holds the connection until the peer closes it or the service stops; in trickle mode, sends
// one byte of the reply at every interval.
void StallingService::stall(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    // Reads wait at most one interval, so that the reads below come back to look at
    // acceptor_.stopping(); a write to a peer that has gone fails instead of raising SIGPIPE.
    ssl = tls_->Accept(fd, interval_, acceptor_);
    if (ssl == nullptr) {
      ::close(fd);
      return;
    }
  }

  static const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  size_t sent = 0;
  while (!acceptor_.stopping()) {
    if (mode_ == Mode::kDeaf) {
      std::this_thread::sleep_for(interval_);
      continue;
    }
    // Whatever the peer sends (the request) is read and dropped; its end ends the connection.
    if (ssl != nullptr) {
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
      if (n > 0) continue;
    } else {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(interval_.count())) > 0) {
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    if (mode_ != Mode::kTrickle) continue;
    char byte;
    if (sent < prompt_) {
      const bool ok = ssl != nullptr
                          ? SSL_write(ssl, reply_.data(), static_cast<int>(prompt_)) == static_cast<int>(prompt_)
                          : ::send(fd, reply_.data(), prompt_, MSG_NOSIGNAL) == static_cast<ssize_t>(prompt_);
      if (!ok) break;
      sent = prompt_;
      continue;
    }
    if (!reply_.empty()) {
      if (sent == reply_.size()) continue;  // all sent: held
      byte = reply_[sent];
    } else {
      // After the status line, an endless header line: the reply never completes.
      byte = sent < kHead.size() ? kHead[sent] : 'x';
      if (sent == kHead.size()) byte = 'X';
    }
    const bool ok = ssl != nullptr ? SSL_write(ssl, &byte, 1) == 1 : ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
    if (!ok) break;
    ++sent;
  }
  if (ssl != nullptr) TlsServerContext::Free(ssl);
  ::close(fd);
}

}  // namespace fakes
