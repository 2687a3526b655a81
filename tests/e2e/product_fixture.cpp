#include "e2e/product_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/nats_server.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A /proc file of another process, or what could be read of it: the process may end while
// it is read (the read then fails with ESRCH, which an input stream would throw).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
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

// Reaps every child that has ended (our own and orphans handed to us as subreaper).
void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void LinkOrCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "cannot place " << from << " at " << to << ": " << ec.message();
}

std::vector<char*> EnvWith(const std::map<std::string, std::string>& extra, std::vector<std::string>* store) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (extra.count(key) == 0) store->push_back(kv);
  }
  for (const auto& [k, v] : extra) store->push_back(k + "=" + v);
  std::vector<char*> env;
  for (std::string& s : *store) env.push_back(s.data());
  env.push_back(nullptr);
  return env;
}

}  // namespace

std::vector<std::pair<pid_t, std::vector<std::string>>> FindProcesses(const std::string& needle) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (!Alive(static_cast<pid_t>(pid))) continue;
    std::vector<std::string> args = CmdlineOf(static_cast<pid_t>(pid));
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    if (joined.find(needle) != std::string::npos) found.emplace_back(static_cast<pid_t>(pid), args);
  }
  closedir(d);
  return found;
}

bool Alive(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    ReapAll();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void ProductFixture::SetUp() {
  const std::string nats_server = testsupport::FindNatsServer();
  if (nats_server.empty()) GTEST_SKIP() << "nats-server is not installed";
  for (const char* p : {"knarvel-ctl", "knarvel-runtime", "nats-keeper"}) {
    if (!fs::exists(fs::path(KNARVEL_PRODUCT_DIR) / p)) GTEST_SKIP() << p << " is not built";
  }
  // Orphans of the programs started here (the server, the keeper, the engine) come back to us.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Under the build tree, so that hard links to the built programs work; elsewhere (a build
  // tree we may not write) the programs are copied.
  std::string tmpl = std::string(KNARVEL_BINARY_DIR) + "/e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/knarvel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  }
  root_ = tmpl;
  product_ = root_ + "/product";
  work_ = root_ + "/work";
  rundir_ = root_ + "/run";
  for (const std::string& d : {product_, work_, rundir_}) fs::create_directories(d);
  for (const char* p : {"knarvel-ctl", "knarvel-runtime", "nats-keeper"}) {
    LinkOrCopy(std::string(KNARVEL_PRODUCT_DIR) + "/" + p, product_ + "/" + p);
  }
  fs::create_symlink(nats_server, product_ + "/knarvel-nats-server");
  testsupport::WriteFile(product_ + "/settings.yaml", "global_settings:\n  out_directory: " + work_ + "\n");
  port_ = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(work_ + "/nats.json",
                         "{\n    \"host\": \"127.0.0.1\",\n    \"port\": " + std::to_string(port_) + "\n}");
}

void ProductFixture::TearDown() {
  for (pid_t g : groups_) killpg(g, SIGKILL);
  // Anything of ours that left its group (none should) is found by the product path.
  if (!root_.empty()) {
    for (auto& [pid, args] : FindProcesses(root_ + "/")) kill(pid, SIGKILL);
  }
  WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 3s);
  ReapAll();
  if (!root_.empty() && !HasFailure()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

pid_t ProductFixture::Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> store;
  std::vector<char*> envp = EnvWith(env, &store);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (rc == 0) groups_.push_back(pid);
  return rc == 0 ? pid : 0;
}

CtlResult ProductFixture::Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::chrono::seconds limit) {
  CtlResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, rundir_.c_str());
  std::vector<std::string> store;
  std::vector<char*> envp = EnvWith(env, &store);
  const std::string ctl = product_ + "/knarvel-ctl";
  std::vector<char*> argv{const_cast<char*>(ctl.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, ctl.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start knarvel-ctl: " << std::strerror(rc);
    return r;
  }
  groups_.push_back(pid);

  // The programs knarvel-ctl starts have their streams on /dev/null: the pipes close when it
  // ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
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
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<nlohmann::json> ProductFixture::Journal() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(work_ + "/knarvel-runtime.journal");
  std::string line;
  while (std::getline(in, line)) {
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

std::vector<pid_t> ProductFixture::ServerPids() const {
  std::vector<pid_t> pids;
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
