/*
 * Finds and watches processes through /proc, and gives end-to-end tests a fixture that runs the
 * product's programs from a fresh product directory. SetUp skips the test when nats-server or a
 * built program is missing, makes this process a child subreaper and lays out the directory. Spawn
 * starts a long-running program, while Ctl and Program run one to its end and collect its output
 * through pipes within a time limit. Each started program's group is recorded; TearDown kills
 * those groups and anything whose command line points into the directory, reaps the children and
 * removes the directory unless the test failed.
 */
#include "e2e/product_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/product_dir.h"
#include "support/nats_server.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A /proc file of another process, or what could be read of it: the process may end while
// it is read (the read then fails with ESRCH, which an input stream would throw).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that has already gone gives empty text, which callers treat as nothing found.
  if (fd < 0) return text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // EINTR is retried; any other error ends the read and keeps what has been read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<std::string> CmdlineOf(pid_t pid) {
  const std::string raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  // Each argument ends in a NUL, so an empty cmdline gives no arguments and a trailing piece
  // without a NUL is dropped.
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// Calls `visit` with the id of every process in /proc.
void ForEachProcess(const std::function<void(pid_t)>& visit) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    // Names such as "self" or "." leave `end` on a non-digit and are skipped.
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) visit(static_cast<pid_t>(pid));
  }
  closedir(d);
}

// Reaps every child that has ended (our own and orphans handed to us as subreaper).
void ReapAll() {
  // Returns 0 while children are still running and -1 when none are left; either ends the loop,
  // and each status is discarded.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

std::vector<std::pair<pid_t, std::vector<std::string>>> FindProcesses(const std::string& needle) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  ForEachProcess([&](pid_t pid) {
    if (!Alive(pid)) return;
    std::vector<std::string> args = CmdlineOf(pid);
    std::string joined;
    // Each argument is followed by a space, so a needle may span arguments: {"/p/knarvel-ctl",
    // "nats_server"} joins to "/p/knarvel-ctl nats_server ", which matches "ctl nats".
    for (const auto& a : args) joined += a + " ";
    if (joined.find(needle) != std::string::npos) found.emplace_back(pid, args);
  });
  return found;
}

bool Alive(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // rfind is used because the command name may itself contain ')': in "7 (a) b) S 1", the state is
  // the character two past the last ')', here 'S'.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> GroupPids(pid_t group) {
  std::vector<pid_t> found;
  ForEachProcess([&](pid_t pid) {
    // After the command name (in parentheses, which may hold anything): state, parent, group.
    const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return;
    char state = 0;
    long parent = 0, pgrp = 0;
    // Unparsable text, such as that of a process that ended mid-read, skips the process.
    if (std::sscanf(text.c_str() + paren + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) return;
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(pid);
  });
  return found;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition is checked before the deadline, so one that is already true succeeds even with
    // a zero limit.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void ProductFixture::SetUp() {
  const std::string nats_server = testsupport::FindNatsServer();
  if (nats_server.empty()) GTEST_SKIP() << "nats-server is not installed";
  for (const char* p : kProductPrograms) {
    if (!fs::exists(fs::path(KNARVEL_PRODUCT_DIR) / p)) GTEST_SKIP() << p << " is not built";
  }
  // Orphans of the programs started here (the server, the keeper, the engine) come back to us.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Under the build tree, so that hard links to the built programs work; elsewhere (a build
  // tree we may not write) the programs are copied.
  std::string tmpl = std::string(KNARVEL_BINARY_DIR) + "/e2e-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; when the build tree cannot take the directory, TMPDIR
  // (or /tmp) is used.
  if (mkdtemp(tmpl.data()) == nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/knarvel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  }
  root_ = tmpl;
  const ProductDir dir = LayOutProduct(root_, KNARVEL_PRODUCT_DIR, nats_server);
  ASSERT_EQ(dir.error, "");
  product_ = dir.product;
  work_ = dir.work;
  rundir_ = dir.rundir;
  port_ = dir.port;
}

void ProductFixture::TearDown() {
  // Each recorded group id is its leader's pid, so killpg also reaches what the program started
  // that stayed in its group.
  for (pid_t g : groups_) killpg(g, SIGKILL);
  // Anything of ours that left its group (none should) is found by the product path.
  if (!root_.empty()) {
    // The trailing slash restricts the match to paths inside this root.
    for (auto& [pid, args] : FindProcesses(root_ + "/")) kill(pid, SIGKILL);
  }
  // Killed processes take a moment to end: reaping repeats until no child is left at all, for at
  // most three seconds.
  WaitUntil(
      [] {
        ReapAll();
        return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
      },
      3s);
  // After a failure the directory is kept so that its files can be inspected.
  if (!root_.empty() && !HasFailure()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void ProductFixture::AddGroup(pid_t group) {
  std::lock_guard<std::mutex> lock(groups_mu_);
  groups_.push_back(group);
}

pid_t ProductFixture::Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  SpawnOptions how;
  how.env = env;
  pid_t pid = 0;
  const int rc = SpawnInGroup(argv, how, &pid);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  // EXPECT rather than ASSERT lets the test go on; the caller sees pid 0.
  if (rc != 0) return 0;
  AddGroup(pid);
  return pid;
}

CtlResult ProductFixture::Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::chrono::seconds limit) {
  std::vector<std::string> argv{product_ + "/knarvel-ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv, env, limit);
}

CtlResult ProductFixture::Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  std::chrono::seconds limit) {
  CtlResult r;
  int out[2], err[2];
  // With O_CLOEXEC the read ends stay out of the child, which gets the write ends only through
  // SpawnInGroup's dup2 onto 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  SpawnOptions how;
  how.out = out[1];
  how.err = err[1];
  how.dir = rundir_;
  how.env = env;
  pid_t pid = 0;
  const int rc = SpawnInGroup(argv, how, &pid);
  // Without closing the write ends here, read would never see end of file and the loop would end
  // only at the deadline.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return r;
  }
  AddGroup(pid);

  // The programs knarvel-ctl starts have their streams on /dev/null: the pipes close when it
  // ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Only the direct child is killed; whatever it started is left to TearDown's killpg.
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    // After EINTR the wait is retried with a newly computed remaining time; when poll times out,
    // the next pass finds no time left.
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // A status reaped elsewhere must not read as success.
  if (waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << argv[0] << " " << pid << " could not be waited for: " << std::strerror(errno);
    return r;
  }
  // Mirrors a shell: a program killed by SIGKILL, including one that timed out, gives 128 + 9 =
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<nlohmann::json> ProductFixture::Journal() const {
  std::vector<nlohmann::json> entries;
  // A journal that does not exist gives an empty list.
  std::ifstream in(work_ + "/knarvel-runtime.journal");
  std::string line;
  while (std::getline(in, line)) {
    // Because exceptions are turned off, a line that does not parse, such as a half-written last
    // one, is skipped instead of throwing.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) entries.push_back(j);
  }
  return entries;
}

std::vector<nlohmann::json> ProductFixture::JournalEvents(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& j : Journal()) {
    if (j.value("event", "") == event) out.push_back(j);
  }
  return out;
}

CtlResult ProductFixture::StartServer() { return Ctl({"nats_server", "--start"}); }

std::vector<pid_t> ProductFixture::ServerPids() const {
  std::vector<pid_t> pids;
  // The server runs through the knarvel-nats-server link, so its command line holds that path
  // inside this product directory.
  for (auto& [pid, args] : FindProcesses(product_ + "/knarvel-nats-server")) pids.push_back(pid);
  return pids;
}

std::vector<pid_t> ProductFixture::KeeperPids() const {
  std::vector<pid_t> pids;
  for (auto& [pid, args] : FindProcesses(product_ + "/nats-keeper")) pids.push_back(pid);
  return pids;
}

std::string ProductFixture::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

}  // namespace e2e
