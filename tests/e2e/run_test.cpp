// knarvel-ctl run and stop end to end: the stand-in engine, a real NATS server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <thread>

#include "controller/runtime_controller.h"
#include "e2e/product_fixture.h"
#include "log/log.h"
#include "messaging/client.h"
#include "messaging/manager.h"
#include "settings/settings.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "utils/file.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class RunCommand : public ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    if (IsSkipped() || HasFailure()) return;
    CtlResult r = StartServer();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::vector<std::string> StartArgs(size_t i) {
    auto starts = JournalEvents("start");
    if (i >= starts.size()) return {};
    return starts[i]["args"].get<std::vector<std::string>>();
  }

  pid_t EnginePid(size_t i) {
    auto starts = JournalEvents("start");
    return i < starts.size() ? starts[i]["pid"].get<pid_t>() : 0;
  }

  // A messaging client and event manager on this test's server, for tests that drive the
  // controller classes in process. The client is closed before either goes, also when the
  // test stopped early: its delivery threads still call the manager's handlers until then.
  void OpenMessaging() {
    messaging::NewClientResult client = messaging::NewNatsClient(url());
    ASSERT_FALSE(client.err) << client.err.text();
    client_ = std::move(client.client);
    messaging::NewManagerResult manager = messaging::NewManager(*client_);
    ASSERT_FALSE(manager.err);
    manager_ = std::move(manager.manager);
  }

  void TearDown() override {
    if (client_) client_->Close();
    manager_.reset();
    client_.reset();
    ProductFixture::TearDown();
  }

  std::unique_ptr<messaging::NatsClient> client_;
  std::unique_ptr<messaging::Manager> manager_;
};

// "--session=" and a lower-case version-4 UUID of the RFC 4122 variant.
bool IsSessionUuid4(const std::string& arg) {
  const std::string prefix = "--session=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string id = arg.substr(prefix.size());
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST_F(RunCommand, RunPassesTheArgumentsThenRefusesASecondSessionThenStops) {
  CtlResult r = Ctl({"run", "--knobs", "a.yaml", "--knobs", "b.yaml", "--reset", "--mode", "best"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("run: service started successfully"));
  std::vector<std::string> args = StartArgs(0);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--knobs=a.yaml");
  EXPECT_EQ(args[1], "--knobs=b.yaml");
  EXPECT_EQ(args[2], "--reset");
  EXPECT_TRUE(IsSessionUuid4(args[3])) << args[3];
  EXPECT_EQ(args[4], "--mode=best");
  const pid_t engine = EnginePid(0);
  EXPECT_TRUE(Alive(engine)) << "the engine runs on after the controller";

  CtlResult second = Ctl({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("Another optimization session is already in progress. Please stop it before "
                                    "initializing a new one."));
  EXPECT_THAT(second.err, HasSubstr("knarvel-ctl stopped:another optimization session is already in progress"));
  EXPECT_EQ(JournalEvents("start").size(), 1u) << "no second engine";

  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 5s));
  // Each request carries its kind's number in its header.
  std::vector<std::pair<std::string, int>> requests;
  for (auto& j : JournalEvents("request")) requests.emplace_back(j["subject"], j["request_type"]);
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, int>>{
                          {"METADATA_CMD", 16}, {"IS_RUNNING", 14}, {"SESSION_ID_CMD", 15}, {"STOP_CMD", 13}}));
}

TEST_F(RunCommand, DefaultKnobsFileSessionSettingsAndPort) {
  testsupport::WriteFile(rundir_ + "/knobs.yaml", "knobs: {}\n");
  CtlResult r =
      Ctl({"run", "--session=abc", "--settings", product_ + "/settings.yaml", "--http-port", "8080", "--mode="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StartArgs(0), (std::vector<std::string>{"--knobs=knobs.yaml", "--session=abc",
                                                    "--settings=" + product_ + "/settings.yaml", "--http-port=8080"}));
  ASSERT_EQ(Ctl({"stop"}).status, 0);
}

struct EndCase {
  const char* behaviour;
  int status;
  const char* message;
};

// How an engine that does not become ready ends the run.
TEST_F(RunCommand, EngineEndingBeforeReady) {
  const std::vector<EndCase> cases = {
      // The engine's error text alone, at error level.
      {"error-log", 1, "level=error msg=\"stand-in engine cannot start: error requested by the test behaviour\""},
      {"exit-before-ready=3", 3, "level=warning msg=\"Runtime exited with code 3\""},
      {"die-before-ready=4", 4, "ended before it was ready (exit status 4)"},
      {"die-before-ready=0", 1, "ended before it was ready (exit status 0)"},
      // An exit status holds 8 bits: a failure code whose low byte is 0 must not read as success.
      {"exit-before-ready=256", 1, "Runtime exited with code 256"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    CtlResult r = Ctl({"run"}, {{"KNARVEL_RUNTIME_STANDIN", c.behaviour}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("run: service started successfully")));
    // An engine left running (the "E" log) is stopped, and gone, before the next case: one
    // still answering IS_RUNNING would refuse the next run.
    if (std::string(c.behaviour) == "error-log") {
      const pid_t engine = EnginePid(JournalEvents("start").size() - 1);
      EXPECT_EQ(Ctl({"stop"}).status, 0);
      EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 5s));
    }
  }
}

// SIGCHLD ignored by the parent (a disposition that exec keeps) must not hide the engine's end.
TEST_F(RunCommand, EngineEndSeenWhenTheParentIgnoresSigchld) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  const pid_t ctl = Spawn({product_ + "/knarvel-ctl", "run"}, {{"KNARVEL_RUNTIME_STANDIN", "die-before-ready=4"}});
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_GT(ctl, 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 1500 && got == 0; ++i) {
    got = waitpid(ctl, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got, ctl) << "knarvel-ctl still waits for an engine that has ended";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST_F(RunCommand, KilledEngineEndsTheWait) {
  // The engine is killed once its log lines went out (the controller, subscribed like this
  // listener, relays them), not after a fixed pause a loaded machine may not honour.
  Listener logs(url(), "knarvel.log");
  ASSERT_TRUE(logs.ok());
  std::thread killer([&] {
    WaitUntil([&] { return EnginePid(0) != 0 && logs.Messages().size() >= 2; }, 20s);
    std::this_thread::sleep_for(200ms);
    if (pid_t pid = EnginePid(0)) kill(pid, SIGKILL);
  });
  CtlResult r = Ctl({"run"}, {{"KNARVEL_RUNTIME_STANDIN", "never-ready"}}, 30s);
  killer.join();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_THAT(r.err, HasSubstr("ended before it was ready (killed by signal 9"));
  // While the controller waited, the engine's log lines were relayed at info level.
  EXPECT_THAT(r.err,
              HasSubstr("level=info msg=\"REMOTE knarvel-runtime: [W]: stand-in engine: no plug-ins are loaded\""));
}

// Controllers of one work directory started together check and start one after the other:
// one session starts, every other run is refused, whichever comes first.
TEST_F(RunCommand, ParallelRunsStartOneEngine) {
  constexpr int kRuns = 3;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<CtlResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) runs.emplace_back([&, i] { results[i] = Ctl({"run"}); });
    for (std::thread& t : runs) t.join();

    int started = 0;
    for (const CtlResult& r : results) {
      if (r.status == 0) {
        ++started;
        EXPECT_THAT(r.err, HasSubstr("run: service started successfully"));
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("level=error msg=\"Another optimization session is already in progress. "
                                     "Please stop it before initializing a new one.\""));
        EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:another optimization session is already in progress"));
      }
    }
    EXPECT_EQ(started, 1);
    ASSERT_EQ(JournalEvents("start").size(), static_cast<size_t>(round + 1)) << "one engine per round";

    const pid_t engine = EnginePid(round);
    ASSERT_EQ(Ctl({"stop"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(engine); }, 5s));
  }
}

// The session check waits while another controller of the work directory holds the start
// lock, and goes on without the lock where its file cannot be made.
TEST_F(RunCommand, SessionCheckWaitsForTheStartLock) {
  ASSERT_NO_FATAL_FAILURE(OpenMessaging());
  const std::string lock_path = work_ + "/knarvel-run.lock";
  const auto ready = [](const events::ReadyEvent&) { return utils::Error(); };

  controller::ServiceController waiting(product_ + "/knarvel-runtime", controller::kReadySubject, *manager_, *client_);
  waiting.startLockPath = lock_path;
  utils::FileLock other;
  ASSERT_FALSE(other.Lock(lock_path));
  utils::Error err = utils::Error("not finished");
  std::thread run([&] { err = waiting.WithServiceReady(ready, {"--session=waits"}); });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(JournalEvents("start").empty()) << "the engine started while the lock was held";
  other.Unlock();
  run.join();
  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(JournalEvents("start").size(), 1u);
  ASSERT_TRUE(Alive(waiting.servicePid()));
  // The lock was given back once the engine was ready.
  const int probe = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the start lock is still held";
  ::close(probe);
  kill(waiting.servicePid(), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(waiting.servicePid()); }, 5s));

  controller::ServiceController unlocked(product_ + "/knarvel-runtime", controller::kReadySubject, *manager_, *client_);
  unlocked.startLockPath = root_ + "/missing/knarvel-run.lock";
  err = unlocked.WithServiceReady(ready, {"--session=unlocked"});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(JournalEvents("start").size(), 2u);
  if (unlocked.servicePid() > 0) kill(unlocked.servicePid(), SIGKILL);
}

// The engine of the controller that holds the start lock gets ready while another controller
// waits for the lock: that ReadyEvent is not the readiness of the waiting controller's engine.
TEST_F(RunCommand, ReadyEventOfTheLockHoldersEngineIsNotOurs) {
  ASSERT_NO_FATAL_FAILURE(OpenMessaging());
  const std::string lock_path = work_ + "/knarvel-run.lock";
  controller::ServiceController waiting(product_ + "/knarvel-runtime", controller::kReadySubject, *manager_, *client_);
  waiting.startLockPath = lock_path;
  waiting.readyTimeout = 1s;
  utils::FileLock holder;
  ASSERT_FALSE(holder.Lock(lock_path));

  setenv("KNARVEL_RUNTIME_STANDIN", "never-ready", 1);
  utils::Error err = utils::Error("not finished");
  std::thread run([&] {
    err = waiting.WithServiceReady([](const events::ReadyEvent&) { return utils::Error(); }, {"--session=second"});
  });
  std::this_thread::sleep_for(300ms);
  events::ReadyEvent earlier;
  earlier.set_output("ready");
  EXPECT_FALSE(client_->Send(controller::kReadySubject, earlier));
  natsConnection_FlushTimeout(static_cast<messaging::NatsClient&>(*client_).Connection, 2000);
  std::this_thread::sleep_for(500ms);
  holder.Unlock();
  run.join();
  unsetenv("KNARVEL_RUNTIME_STANDIN");

  EXPECT_EQ(err.text(), product_ + "/knarvel-runtime did not become ready within 1 s");
  // On a loaded machine the engine may note its start only after the wait has ended.
  EXPECT_TRUE(WaitUntil([&] { return !JournalEvents("start").empty(); }, 10s));
  EXPECT_EQ(JournalEvents("start").size(), 1u);
  if (waiting.servicePid() > 0) kill(waiting.servicePid(), SIGKILL);
}

// A session that does not answer IS_RUNNING within 1 s counts as none: a second engine starts.
TEST_F(RunCommand, SlowIsRunningAnswerCountsAsNoSession) {
  const std::map<std::string, std::string> slow = {{"KNARVEL_RUNTIME_STANDIN", "slow-replies=1200"}};
  ASSERT_EQ(Ctl({"run"}, slow).status, 0);
  CtlResult second = Ctl({"run"}, slow);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(JournalEvents("start").size(), 2u);
  // Both engines take the stop request.
  EXPECT_EQ(Ctl({"stop"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(EnginePid(0)) && !Alive(EnginePid(1)); }, 5s));
}

TEST_F(RunCommand, MetadataMissingEndsWithSuccess) {
  CtlResult r = Ctl({"run"}, {{"KNARVEL_RUNTIME_STANDIN", "no-metadata"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Metadata not passed"));
  EXPECT_THAT(r.err, Not(HasSubstr("run: service started successfully")));
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

// The engine talks through its spk layer: besides the controller's one liveness message, the
// engine's layer sends its own as soon as it is connected.
TEST_F(RunCommand, TheEngineAnnouncesItselfOnSystemLive) {
  const std::string live_message = std::string("\x82\xa7msgType\x02\xa7msgName\xb1Live Notification", 36);
  Listener live(url(), "SystemLive");
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(Ctl({"run"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return live.Messages().size() >= 2; }, 5s));
  for (const std::string& message : live.Messages()) EXPECT_EQ(message, live_message);
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

TEST_F(RunCommand, StopWithAnEmptySessionIdStillStops) {
  ASSERT_EQ(Ctl({"run"}, {{"KNARVEL_RUNTIME_STANDIN", "empty-session"}}).status, 0);
  // Without --mode the engine is told the default mode.
  ASSERT_EQ(StartArgs(0).size(), 2u);
  EXPECT_EQ(StartArgs(0)[1], "--mode=tune");
  const pid_t engine = EnginePid(0);
  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_THAT(stop.err, HasSubstr("No session received from knarvel-runtime"));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine); }, 5s));
}

// The exit relay stays subscribed during the stop command: an exit event that comes first
// ends the controller with the engine's code.
TEST_F(RunCommand, ExitEventDuringStopEndsWithTheEngineCode) {
  ASSERT_EQ(Ctl({"run"}, {{"KNARVEL_RUNTIME_STANDIN", "exit-on-session-id=5,slow-replies=500"}}).status, 0);
  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 5);
  EXPECT_THAT(stop.err, HasSubstr("Runtime exited with code 5"));
}

TEST_F(RunCommand, StopWithoutEngineFailsAndSendsNothing) {
  Listener stops(url(), "STOP_CMD");
  ASSERT_TRUE(stops.ok());
  CtlResult stop = Ctl({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_THAT(stop.err, HasSubstr("knarvel-ctl stopped:nats: no responders available for request"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stops.Messages().empty());
}

TEST_F(RunCommand, EngineThatCannotStartEndsTheRun) {
  // Present (it marks the product directory) but not a program anyone may run.
  std::filesystem::remove(product_ + "/knarvel-runtime");
  testsupport::WriteFile(product_ + "/knarvel-runtime", "not a program\n");
  std::filesystem::permissions(product_ + "/knarvel-runtime", std::filesystem::perms::owner_read);
  CtlResult r = Ctl({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("knarvel-ctl stopped:failed to start " + product_ + "/knarvel-runtime: Permission denied"));
}

TEST_F(RunCommand, SettingsThatCannotBeLoadedEndTheRun) {
  std::filesystem::remove(product_ + "/settings.yaml");
  CtlResult r = Ctl({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("settings file " + product_ + "/settings.yaml: permissions error: doesn't exist"));
  EXPECT_TRUE(JournalEvents("start").empty());
}

// The readiness wait is bounded: an engine that stays alive but never gets ready ends the
// wait with an error (the engine is left alone).
TEST_F(RunCommand, ReadinessWaitHasALimit) {
  settings::LoadResult cfg = settings::Load(product_ + "/settings.yaml");
  ASSERT_FALSE(cfg.err) << cfg.err.text();
  ASSERT_NO_FATAL_FAILURE(OpenMessaging());
  config::CmdLine cmd;
  cmd.SessionId = "limit";
  config::RestConfig rest;
  controller::RuntimeController rc(product_ + "/knarvel-runtime", cmd, rest, *cfg.config, *manager_, *client_);
  rc.readyTimeout = 1s;
  setenv("KNARVEL_RUNTIME_STANDIN", "never-ready", 1);
  utils::Error err = rc.Run();
  unsetenv("KNARVEL_RUNTIME_STANDIN");
  EXPECT_EQ(err.text(), product_ + "/knarvel-runtime did not become ready within 1 s");
  ASSERT_GT(rc.servicePid(), 0);
  EXPECT_TRUE(Alive(rc.servicePid()));
  kill(rc.servicePid(), SIGKILL);
}

// The engine's command line is logged at debug level as it starts.
TEST_F(RunCommand, StartLogsTheCommandLineAtDebugLevel) {
  ASSERT_NO_FATAL_FAILURE(OpenMessaging());
  controller::ServiceController sc(product_ + "/knarvel-runtime", controller::kReadySubject, *manager_, *client_);
  const std::string log_path = root_ + "/debug.log";
  FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  logx::LogSetupTo(log, /*debug=*/true, /*terminal=*/false);
  utils::Error err = sc.startService({"--session=debug", "--mode=a b"});
  logx::LogSetupTo(stderr, false, false);
  std::fclose(log);
  ASSERT_FALSE(err) << err.text();
  EXPECT_GT(sc.servicePid(), 0);
  EXPECT_THAT(testsupport::ReadFile(log_path),
              HasSubstr("level=debug msg=\"Start: " + product_ + "/knarvel-runtime --session=debug --mode=a b\"\n"));
  if (sc.servicePid() > 0) kill(sc.servicePid(), SIGKILL);
}

TEST(ToStrings, OrderAndOmissions) {
  config::CmdLine cmd;
  cmd.Mode = "";
  EXPECT_TRUE(controller::ToStrings(cmd).empty());
  cmd.Knobs = {"x y.yaml", "embedded"};
  cmd.Reset = true;
  cmd.SessionId = "s";
  cmd.Settings = "p";
  cmd.Mode = "tune";
  cmd.HttpPort = "1";
  EXPECT_EQ(controller::ToStrings(cmd),
            (std::vector<std::string>{"--knobs=x y.yaml", "--knobs=embedded", "--reset", "--session=s", "--settings=p",
                                      "--mode=tune", "--http-port=1"}));
}

}  // namespace
}  // namespace e2e
