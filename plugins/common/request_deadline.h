#pragma once

// One overall deadline for a request, from connect to the last byte, and a bound on the bytes
// of the reply that are not its body. The HTTP library's own time-outs bound each connect,
// handshake step and read, but not their sum: a service that trickles a byte every few
// seconds, or stalls a TLS handshake, would hold the sampling thread far longer. Nor does the
// library bound the head of a reply: it keeps every header line, so a reply of endless header
// lines costs memory without end. A RequestDeadline watches one request from a helper thread
// and, when the time passes or the socket has given more bytes than the body accounts for plus
// the bound, shuts the reading side of the request's socket down, which ends whatever reply or
// handshake step the request is waiting for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class RequestDeadline {
 public:
  // limit: of the whole request. max_overhead: the most bytes the request may take from its
  // socket beyond the body bytes given to add_body_bytes (status line, header lines, the
  // framing of a chunked body, TLS records); 0 sets no such bound. The bytes are counted on
  // TCP sockets only.
  explicit RequestDeadline(std::chrono::milliseconds limit, size_t max_overhead = 0);
  // Stops watching; waits for the helper thread.
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Gives the socket that the request uses now (called for each socket the client makes). The
  // deadline keeps a duplicate of it, so that the shutdown never reaches a descriptor number
  // that the client has closed and something else has taken since.
  void watch_socket(int fd);

  // Counts body bytes as the request receives them (decoded, as the client hands them over).
  void add_body_bytes(size_t count) { body_bytes_.fetch_add(count, std::memory_order_relaxed); }

  // True once the time has passed; the request's outcome is then "no reply".
  bool expired() const;

  // True when the request took more than max_overhead bytes besides its body: the helper
  // thread saw it while the request ran, or it shows now. Called once the request is over, it
  // judges the whole reply, also one that the helper thread did not catch in time.
  bool overhead_exceeded();

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void run();
  // Whether the watched socket has given more than max_overhead_ bytes besides the body.
  // Called with mutex_ held.
  bool overhead_over_bound() const;

  const std::chrono::milliseconds limit_;
  const size_t max_overhead_;
  std::atomic<uint64_t> body_bytes_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  bool overhead_exceeded_ = false;
  int socket_ = -1;  // our duplicate
  std::thread thread_;
};
