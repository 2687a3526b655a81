#pragma once

// A loopback TCP service that misbehaves on purpose, for the tests of request deadlines: it
// accepts connections and then either says nothing at all (a TLS handshake that never ends) or
// trickles an HTTP reply one byte at a time. It stops with the object.
//
// With a certificate it speaks TLS: the handshake completes, and the silence or the trickle
// happens inside the TLS session (a service that answers an HTTPS request a byte at a time).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "loopback_acceptor.h"
#include "test_ca.h"
#include "tls_server.h"

namespace fakes {

class StallingService {
 public:
  // kSilent: reads the request, says nothing. kTrickle: reads the request, answers a byte at a
  // time. kDeaf: reads nothing once connected (after the TLS handshake), so a large request
  // stalls in its sending.
  enum class Mode { kSilent, kTrickle, kDeaf };

  // In trickle mode, `reply` is sent one byte per interval and the connection then held; an
  // empty `reply` is an endless reply head that never completes. Its first `prompt` bytes go
  // at once (a prompt head, then a trickling body).
  explicit StallingService(Mode mode, std::chrono::milliseconds trickle_interval = std::chrono::milliseconds(50),
                           const ServerCertificate* certificate = nullptr, std::string reply = "", size_t prompt = 0);
  ~StallingService();
  StallingService(const StallingService&) = delete;
  StallingService& operator=(const StallingService&) = delete;

  int port() const { return acceptor_.port(); }
  int connections() const { return connections_; }

 private:
  void stall(int fd);

  Mode mode_;
  std::chrono::milliseconds interval_;
  std::string reply_;
  size_t prompt_;
  std::unique_ptr<TlsServerContext> tls_;
  std::atomic<int> connections_{0};
  LoopbackAcceptor acceptor_{"stalling service"};
};

}  // namespace fakes
