/*
 * Finds the nats-server program, starts it as a child on a loopback port that was free a moment
 * before, and waits until that port greets like a NATS server. Start picks ports and retries
 * through StartOnPort, which forks and execs the server and polls NatsAccepts; Stop ends and reaps
 * the child and resets pid_. NatsServerTest keeps one NatsServer per suite in file-level globals,
 * created in SetUpTestSuite, restarted by SetUp when a test stopped it, and deleted in
 * TearDownTestSuite.
 */
#include "support/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Non-blocking reap: true when the child has ended.
bool Reaped(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  // ECHILD also counts as ended, so a pid that was already reaped does not keep the callers' wait
  // loops spinning.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

std::string FindNatsServer() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // Empty PATH entries are skipped; the first directory holding an executable nats-server wins
      // over the fixed paths below.
      if (!dir.empty() && Executable(dir + "/nats-server")) return dir + "/nats-server";
    }
  }
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (Executable(p)) return p;
  }
  return {};
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads its pick back, and 0 is returned when socket,
  // bind or getsockname fails.
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool NatsAccepts(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // A NATS server greets every client with its INFO line.
    pollfd p{fd, POLLIN, 0};
    char buf[5] = {};
    // Waits up to 1000 ms for the greeting; a read of fewer than four bytes counts as not ready,
    // and the caller's loop simply tries again.
    ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, 4, 0) == 4 && std::memcmp(buf, "INFO", 4) == 0;
  }
  ::close(fd);
  return ok;
}

std::string NatsServer::url() const { return "nats://" + host_ + ":" + std::to_string(port_); }

bool NatsServer::Start(std::string* why) {
  std::string reason;
  // The port is free when chosen but may be taken before the server binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) {
      reason = "no free loopback port";
      continue;
    }
    if (StartOnPort(port, &reason)) return true;
  }
  if (why != nullptr) *why = reason;
  return false;
}

bool NatsServer::StartOnPort(int port, std::string* why) {
  // Stopping first means a call on a running server replaces it instead of leaving the old child
  // unreaped.
  Stop();
  const std::string program = FindNatsServer();
  if (program.empty()) {
    if (why != nullptr) *why = "nats-server not found";
    return false;
  }
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {program, "-a", host_, "-p", port_text};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The server ends with the test process that started it, also when that process crashes or
  // is killed on a time-out, so no test leaves a server behind. Between fork and exec the child
  // makes system calls only.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = null_in < 0 || null_out < 0 ? -1 : ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // leaves at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::close_range(3, ~0U, 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // errno is saved before the closes below can change it; when an open failed, fork never ran and
  // it holds the open's error.
  const int fork_error = errno;
  if (null_in >= 0) ::close(null_in);
  if (null_out >= 0) ::close(null_out);
  if (pid < 0) {
    if (why != nullptr) *why = "cannot start " + program + ": " + std::strerror(fork_error);
    return false;
  }
  pid_ = pid;
  port_ = port;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checking for exit first turns a server that dies at start into an immediate failure instead
    // of a 10 s wait.
    if (Reaped(pid_)) {
      pid_ = -1;
      if (why != nullptr) *why = "nats-server exited at start (port " + port_text + " taken?)";
      return false;
    }
    if (NatsAccepts(host_, port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  if (why != nullptr) *why = "nats-server did not accept clients within 10 s";
  return false;
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls every 5 ms for up to 5 s after SIGTERM, then sends SIGKILL and waits without WNOHANG.
  while (!Reaped(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

namespace {
NatsServer* g_suite_server = nullptr;
std::string g_suite_error;
}  // namespace

void NatsServerTest::SetUpTestSuite() {
  g_suite_server = new NatsServer;
  g_suite_error.clear();
  // A failed start is only recorded here; SetUp reports it, after retrying the start, in each
  // test.
  if (!g_suite_server->Start(&g_suite_error) && g_suite_error.empty()) g_suite_error = "unknown";
}

void NatsServerTest::TearDownTestSuite() {
  delete g_suite_server;
  g_suite_server = nullptr;
}

void NatsServerTest::SetUp() {
  // Skipping before the assertion makes a machine without the program show skipped tests rather
  // than failures.
  if (FindNatsServer().empty()) GTEST_SKIP() << "nats-server is not installed";
  ASSERT_TRUE(g_suite_server != nullptr && (g_suite_server->running() || g_suite_server->Start(&g_suite_error)))
      << "cannot start nats-server: " << g_suite_error;
}

NatsServer& NatsServerTest::server() { return *g_suite_server; }

}  // namespace testsupport
