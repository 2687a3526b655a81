#pragma once

// The listening side of a hand-written loopback test service: a TCP socket on 127.0.0.1 and a
// free port, an accept loop that hands each connection to its own thread, and a stop that ends
// the loop and joins every thread. The handler owns the connection's descriptor (closes it) and
// looks at stopping() to end early.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class LoopbackAcceptor {
 public:
  // Listens at once (a failure throws std::runtime_error naming `service`); accepts nothing
  // until start().
  explicit LoopbackAcceptor(std::string service);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  void start(std::function<void(int fd)> on_connection);
  // Ends the accept loop and waits for every connection's thread; a service calls it first in
  // its destructor, before it frees what the handlers use. Calling it again does nothing.
  void stop();

  int port() const { return port_; }
  bool stopping() const { return stopping_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it
};

}  // namespace fakes
