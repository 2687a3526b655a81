#pragma once

// A loopback TCP service that misbehaves on purpose, for the tests of request deadlines: it
// accepts connections and then either says nothing at all (a TLS handshake that never ends) or
// trickles an HTTP reply one byte at a time, never finishing it. It stops with the object.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace fakes {

class StallingService {
 public:
  enum class Mode { kSilent, kTrickle };

  explicit StallingService(Mode mode, std::chrono::milliseconds trickle_interval = std::chrono::milliseconds(50));
  ~StallingService();
  StallingService(const StallingService&) = delete;
  StallingService& operator=(const StallingService&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve();
  void stall(int fd);

  Mode mode_;
  std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it
};

}  // namespace fakes
