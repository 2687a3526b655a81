#pragma once
// One overall deadline for a web-service request, from connect to the last byte of the
// answer, and a bound on the bytes of the answer that are not its body. The HTTP library's own
// time-outs bound each connect, handshake step and read, but not their sum: a service that
// trickles its status line or headers a byte every few seconds would hold a command far
// longer, and one that reads a large request slowly holds its sending. Nor does the library
// bound the head of an answer: it keeps every header line, so an answer of endless header lines
// costs memory without end. A RequestDeadline watches one request from a helper thread and,
// when the time passes or the socket has given more bytes than the body accounts for plus the
// bound, shuts the request's socket down in both directions, which ends whatever handshake
// step, read or send the request is waiting for. A send after that raises SIGPIPE, which the
// process must ignore (knarvel-ctl does, from its start).
//
// The plug-ins' HTTP code has the same guard, counted the same way (TCP_INFO); theirs is built
// as plug-in code (hidden visibility, the plug-in SDK's include root), and a plug-in links no
// controller code, so the controller keeps this copy of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace web {

class RequestDeadline {
 public:
  // limit: of the whole request. maxOverhead: the most bytes the request may take from its
  // socket beyond the body bytes given to AddBodyBytes (status line, header lines, the framing
  // of a chunked body, TLS records); 0 sets no such bound. The bytes are counted on TCP
  // sockets only.
  explicit RequestDeadline(std::chrono::milliseconds limit, size_t maxOverhead = 0);
  // Stops watching; waits for the helper thread.
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Gives the socket that the request uses now (called for each socket the client makes). A
  // duplicate is kept, so that the shutdown never reaches a descriptor number that the client
  // has closed and something else has taken since.
  void WatchSocket(int fd);

  // Counts body bytes as the request receives them (decoded, as the client hands them over).
  void AddBodyBytes(size_t count) { bodyBytes_.fetch_add(count, std::memory_order_relaxed); }

  // True once the time has passed.
  bool Expired() const;

  // True when the request has taken more than maxOverhead bytes besides its body: the helper
  // thread saw it while the request ran, or it shows now (so a call once the request is over
  // judges the whole answer, also one that the helper thread did not catch in time).
  bool OverheadExceeded();

 private:
  void run();
  // Whether the watched socket has given more than maxOverhead_ bytes besides the body.
  // Called with mutex_ held.
  bool overheadOverBound() const;

  const std::chrono::milliseconds limit_;
  const size_t maxOverhead_;
  std::atomic<uint64_t> bodyBytes_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  bool overheadExceeded_ = false;
  int socket_ = -1;  // our duplicate
  std::thread thread_;
};

}  // namespace web
