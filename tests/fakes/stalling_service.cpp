#include "stalling_service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace fakes {

StallingService::StallingService(Mode mode, std::chrono::milliseconds trickle_interval,
                                 const ServerCertificate* certificate, std::string reply)
    : mode_(mode), interval_(trickle_interval), reply_(std::move(reply)) {
  if (certificate != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, certificate->cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, certificate->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(tls_);
      throw std::runtime_error("stalling service: cannot load the certificate");
    }
  }
  acceptor_.start([this](int fd) {
    ++connections_;
    stall(fd);
  });
}

StallingService::~StallingService() {
  acceptor_.stop();
  SSL_CTX_free(tls_);
}

// Holds the connection until the peer closes it or the service stops; in trickle mode, sends
// one byte of the reply at every interval.
void StallingService::stall(int fd) {
  // A peer that has gone makes a write fail, not end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    // Reads wait at most one interval, so that the handshake and the reads below come back to
    // look at acceptor_.stopping().
    const long long ms = std::max<long long>(interval_.count(), 10);
    timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    int accepted;
    while ((accepted = SSL_accept(ssl)) != 1 && !acceptor_.stopping() &&
           SSL_get_error(ssl, accepted) == SSL_ERROR_WANT_READ) {
    }
    if (accepted != 1) {
      SSL_free(ssl);
      ERR_clear_error();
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
  if (ssl != nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::close(fd);
}

}  // namespace fakes
