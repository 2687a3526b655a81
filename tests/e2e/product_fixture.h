#pragma once
// A temporary product directory for end-to-end runs of knarvel-ctl: links (or copies) of the
// built programs, a link knarvel-nats-server to Debian's nats-server, a settings.yaml whose
// out_directory is a private work directory, and a nats.json with a free loopback port.
//
// Every knarvel-ctl started here runs in a process group of its own, so the engine, the NATS
// server and nats-keeper it starts share that group; the fixture kills those groups and reaps
// every child (the test process is a child subreaper) at the end.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace e2e {

struct CtlResult {
  int status = -1;  // exit code (128 + signal when killed); -1 when it could not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Processes whose command line mentions `needle` (pid and command line), from /proc.
std::vector<std::pair<pid_t, std::vector<std::string>>> FindProcesses(const std::string& needle);
// True while the process exists and is not a zombie.
bool Alive(pid_t pid);
// The processes (zombies left out) of a process group, from /proc.
std::vector<pid_t> GroupPids(pid_t group);
// Waits up to `limit` for `done`; true when it came. It reaps nothing, so it may run beside
// Ctl, which waits for its own child (Alive already counts a zombie as ended).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Collects what arrives on one subject.
class Listener {
 public:
  Listener(const std::string& url, const char* subject) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) return;
    natsConnection_Subscribe(&sub_, nc_, subject, &Listener::OnMsg, this);
    natsConnection_FlushTimeout(nc_, 2000);
  }
  ~Listener() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  bool ok() const { return sub_ != nullptr; }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* l = static_cast<Listener*>(self);
    std::lock_guard<std::mutex> lock(l->mu_);
    l->msgs_.emplace_back(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
  }
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

class ProductFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs product/knarvel-ctl with `args` in the run directory, with extra environment values.
  // Several threads may run it at once.
  CtlResult Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                std::chrono::seconds limit = std::chrono::seconds(60));
  // The same for any program (argv[0] is its path), knarvel-ctl run through a wrapper say.
  CtlResult Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    std::chrono::seconds limit = std::chrono::seconds(60));
  // `knarvel-ctl nats_server --start` as a test's set-up.
  CtlResult StartServer();
  // Starts a program in a process group of its own (cleaned up at the end); not waited for.
  pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

  // The engine stand-in's journal, one JSON object per entry.
  std::vector<nlohmann::json> Journal() const;
  // Journal entries with this "event" value.
  std::vector<nlohmann::json> JournalEvents(const std::string& event) const;

  // The running server and keeper of this product directory.
  std::vector<pid_t> ServerPids() const;
  std::vector<pid_t> KeeperPids() const;

  std::string url() const;

  std::string root_;     // everything of this test
  std::string product_;  // root_/product
  std::string work_;     // root_/work: out_directory
  std::string rundir_;   // root_/run: current directory of knarvel-ctl
  int port_ = 0;

 private:
  void AddGroup(pid_t group);

  std::mutex groups_mu_;
  std::vector<pid_t> groups_;
};

}  // namespace e2e
