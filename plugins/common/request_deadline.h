#pragma once

// One overall deadline for a request, from connect to the last byte. The HTTP library's own
// time-outs bound each connect, handshake step and read, but not their sum: a service that
// trickles a byte every few seconds, or stalls a TLS handshake, would hold the sampling thread
// far longer. A RequestDeadline watches one request from a helper thread and, when the time
// passes, shuts the reading side of the request's socket down, which ends whatever reply or
// handshake step the request is waiting for.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class RequestDeadline {
 public:
  explicit RequestDeadline(std::chrono::milliseconds limit);
  // Stops watching; waits for the helper thread.
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Gives the socket that the request uses now (called for each socket the client makes). The
  // deadline keeps a duplicate of it, so that the shutdown never reaches a descriptor number
  // that the client has closed and something else has taken since.
  void watch_socket(int fd);

  // True once the time has passed; the request's outcome is then "no reply".
  bool expired() const;

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void run();

  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  int socket_ = -1;  // our duplicate
  std::thread thread_;
};
