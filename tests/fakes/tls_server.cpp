/*
 * Wraps an OpenSSL server context loaded from a certificate chain and a key. It runs the handshake
 * on a socket that has receive and send timeouts, so the handshake can give up when the acceptor
 * stops.
 */
#include "tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

namespace fakes {

TlsServerContext::TlsServerContext(const ServerCertificate& certificate, const std::string& service) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certificate.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, certificate.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx_);
    // Clears this thread's OpenSSL error queue so the failed loads do not show up in later calls.
    ERR_clear_error();
    throw std::runtime_error(service + ": cannot load the certificate");
  }
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

SSL* TlsServerContext::Accept(int fd, std::chrono::milliseconds wait, const LoopbackAcceptor& acceptor) const {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // The wait is at least 10 ms; 50 ms gives {0 s, 50000 µs}, and 1500 ms gives {1 s, 500000 µs}.
  const long long ms = std::max<long long>(wait.count(), 10);
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  SSL_set_fd(ssl, fd);
  int accepted;
  // A timeout surfaces as WANT_READ or WANT_WRITE and is retried; success, a stop or any other
  // error ends the loop.
  while ((accepted = SSL_accept(ssl)) != 1 && !acceptor.stopping()) {
    const int e = SSL_get_error(ssl, accepted);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  if (accepted != 1) {
    Free(ssl);
    return nullptr;
  }
  return ssl;
}

void TlsServerContext::Free(SSL* ssl) {
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace fakes
