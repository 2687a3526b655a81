#pragma once

// A loopback HTTP service that answers every request with one reply far larger than any real
// one: a head, then one piece repeated many times, then a tail, sent as fast as the client
// reads it (a flood of header lines, one endless header line, a body of "["). It stops
// sending when the client goes away, and it allocates nothing through operator new while it
// sends, so that a test can count what the client allocates. With a certificate it speaks TLS
// (the TLS library's own buffers come from malloc, which such a count leaves out).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "loopback_acceptor.h"
#include "test_ca.h"
#include "tls_server.h"

namespace fakes {

class FloodService {
 public:
  FloodService(std::string head, std::string piece, size_t count, std::string tail = "",
               const ServerCertificate* certificate = nullptr);
  ~FloodService();
  FloodService(const FloodService&) = delete;
  FloodService& operator=(const FloodService&) = delete;

  int port() const { return acceptor_.port(); }
  // The size of the whole reply.
  uint64_t reply_size() const { return head_.size() + piece_.size() * count_ + tail_.size(); }
  // What all connections have sent so far (of the reply: without TLS framing).
  uint64_t bytes_sent() const { return sent_; }

 private:
  void answer(int fd);
  bool send_all(int fd, SSL* ssl, const char* data, size_t size);

  std::string head_, piece_, tail_;
  size_t count_;
  std::string pieces_;  // the piece repeated to fill one send
  std::atomic<uint64_t> sent_{0};
  std::unique_ptr<TlsServerContext> tls_;
  LoopbackAcceptor acceptor_{"flood service"};
};

}  // namespace fakes
