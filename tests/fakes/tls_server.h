#pragma once

// The server side of TLS for the hand-written loopback services (the stalling and the flooding
// service): a context holding a server certificate, and the handshake on an accepted
// connection, made so that a service that stops is not held by a peer that says nothing.

#include <chrono>
#include <string>

#include "loopback_acceptor.h"
#include "test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace fakes {

class TlsServerContext {
 public:
  // Throws std::runtime_error naming `service` when the certificate cannot be loaded.
  TlsServerContext(const ServerCertificate& certificate, const std::string& service);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // Completes the handshake on the connection `fd` (which stays the caller's to close). Reads
  // and writes on `fd` wait at most `wait` each from now on, so that the caller comes back to
  // look at acceptor.stopping(); a TLS call that returns SSL_ERROR_WANT_READ or
  // SSL_ERROR_WANT_WRITE has only timed out. SIGPIPE is blocked in the calling thread (a TLS
  // write to a peer that has gone would raise it). Null when the peer goes away first or the
  // service stops; else the caller frees the session with Free.
  SSL* Accept(int fd, std::chrono::milliseconds wait, const LoopbackAcceptor& acceptor) const;
  static void Free(SSL* ssl);

 private:
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace fakes
