#pragma once
// One overall deadline for a web-service request, from connect to the last byte of the
// answer. The HTTP library's own time-outs bound each connect, handshake step and read, but
// not their sum: a service that trickles its status line or headers a byte every few seconds
// would hold a command far longer, and one that reads a large request slowly holds its sending.
// A RequestDeadline watches one request from a helper thread and, when the time passes, shuts
// the request's socket down in both directions, which ends whatever handshake step, read or
// send the request is waiting for. A send after that raises SIGPIPE, which the process must
// ignore (knarvel-ctl does, from its start).
//
// The plug-ins' HTTP code has the same guard; theirs is built as plug-in code (hidden
// visibility, the plug-in SDK's include root), so the controller keeps this one of its own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace web {

class RequestDeadline {
 public:
  explicit RequestDeadline(std::chrono::milliseconds limit);
  // Stops watching; waits for the helper thread.
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Gives the socket that the request uses now (called for each socket the client makes). A
  // duplicate is kept, so that the shutdown never reaches a descriptor number that the client
  // has closed and something else has taken since.
  void WatchSocket(int fd);

  // True once the time has passed.
  bool Expired() const;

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

}  // namespace web
