#pragma once
// A real NATS server for tests: Debian's nats-server on a free loopback port, started and
// stopped (and reaped) by the test. Nothing assumes a fixed port.
#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Path of the nats-server program (PATH, then /usr/sbin and /usr/bin), or empty.
std::string FindNatsServer();
// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

class NatsServer {
 public:
  NatsServer() = default;
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts on a free loopback port and waits until it accepts clients. On failure returns
  // false and says why.
  bool Start(std::string* why = nullptr);
  // Starts on this port (a restart on the port of an earlier run, for instance).
  bool StartOnPort(int port, std::string* why = nullptr);
  // Ends the server (SIGTERM, then SIGKILL after 5 s) and reaps it. Safe to call twice.
  void Stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "nats://127.0.0.1:<port>"
  std::string url() const;

 private:
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// True once a TCP client can connect to host:port and the peer greets like a NATS server.
bool NatsAccepts(const std::string& host, int port);

// A test base with one server for the whole test suite: server() is running in every test
// (tests that stop it must start it again). Skips the suite when nats-server is missing.
class NatsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static NatsServer& server();
};

}  // namespace testsupport
