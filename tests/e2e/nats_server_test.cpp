// knarvel-ctl nats_server end to end: a real server and keeper in a temporary product directory.
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "e2e/product_fixture.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class NatsServerCommand : public ProductFixture {};

const std::string kLiveMessage = std::string("\x82\xa7msgType\x02\xa7msgName\xb1Live Notification", 36);

TEST_F(NatsServerCommand, StartStartsOneServerAndKeeperThenReusesIt) {
  CtlResult r = StartServer();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::NatsAccepts("127.0.0.1", port_));
  EXPECT_TRUE(std::filesystem::exists(work_ + "/nats.conf"));
  std::vector<pid_t> servers = ServerPids();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return KeeperPids().size() == 1; }, 2s));
  // The keeper watches the server it was given.
  auto keeper = FindProcesses(product_ + "/nats-keeper");
  ASSERT_EQ(keeper.size(), 1u);
  EXPECT_EQ(keeper[0].second, (std::vector<std::string>{product_ + "/nats-keeper", std::to_string(servers[0])}));

  Listener live(url(), "SystemLive");
  ASSERT_TRUE(live.ok());
  r = Ctl({"nats_server", "--start"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return !live.Messages().empty(); }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(live.Messages(), std::vector<std::string>{kLiveMessage});
  EXPECT_EQ(ServerPids(), servers);
  EXPECT_EQ(KeeperPids().size(), 1u);
}

TEST_F(NatsServerCommand, StatusKillAndStatusAgain) {
  ASSERT_EQ(StartServer().status, 0);
  std::vector<pid_t> servers = ServerPids();
  ASSERT_EQ(servers.size(), 1u);

  CtlResult up = Ctl({"nats_server", "--status"});
  EXPECT_EQ(up.status, 0);
  const std::string config =
      "\nknarvel-nats-server configuration:\n{\n    \"host\": \"127.0.0.1\",\n    \"port\": " + std::to_string(port_) +
      "\n}\n";
  EXPECT_EQ(up.out.substr(0, config.size()), config);
  // Then exactly: the up line, and pgrep's lines joined by blanks (its last newline too).
  // Other tests' servers may be listed beside ours.
  const std::string head = "\nServer is up\n\nServer PID(s): ";
  ASSERT_GE(up.out.size(), config.size() + head.size()) << up.out;
  EXPECT_EQ(up.out.substr(config.size(), head.size()), head);
  const std::string pids = up.out.substr(config.size() + head.size());
  EXPECT_TRUE(pids.size() >= 3 && pids.back() == '\n' && pids[pids.size() - 2] == ' ' &&
              pids.find_first_not_of("0123456789 ") == pids.size() - 1 && pids.find("  ") == std::string::npos &&
              pids.front() != ' ')
      << up.out;
  EXPECT_THAT(up.out, HasSubstr(" " + std::to_string(servers[0]) + " ")) << up.out;

  CtlResult killed = Ctl({"nats_server", "--kill"});
  EXPECT_EQ(killed.status, 0) << killed.err;
  // The keeper ends the server on the exit message, then itself.
  EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty() && KeeperPids().empty(); }, 5s));

  CtlResult down = Ctl({"nats_server", "--status"});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out.substr(0, config.size() + 17), config + "\nServer is down\n\n");

  CtlResult again = Ctl({"nats_server", "--kill"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("knarvel-ctl stopped:no associated knarvel-nats-server"));
}

TEST_F(NatsServerCommand, KeeperEndsWithItsServer) {
  ASSERT_EQ(StartServer().status, 0);
  std::vector<pid_t> servers = ServerPids();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return KeeperPids().size() == 1; }, 2s));
  kill(servers[0], SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return KeeperPids().empty(); }, 3s));
}

TEST_F(NatsServerCommand, OneFlagAtATime) {
  CtlResult none = Ctl({"nats_server"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out, HasSubstr("NAME:\n   knarvel-ctl nats_server"));

  CtlResult two = Ctl({"nats_server", "--start", "--status"});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.out, HasSubstr("OPTIONS:"));
  EXPECT_THAT(two.err, HasSubstr("knarvel-ctl stopped:only a single command flag can be used"));
  EXPECT_TRUE(ServerPids().empty());

  // A flag counts when it is given, whatever its value.
  CtlResult start_false = Ctl({"nats_server", "--start=false"});
  EXPECT_EQ(start_false.status, 0);
  EXPECT_THAT(start_false.out, Not(HasSubstr("NAME:")));
  EXPECT_TRUE(ServerPids().empty());
  CtlResult false_and_status = Ctl({"nats_server", "--start=false", "--status"});
  EXPECT_EQ(false_and_status.status, 1);
  EXPECT_THAT(false_and_status.err, HasSubstr("only a single command flag can be used"));

  CtlResult host_and_port = Ctl({"nats_server", "--host", "10.0.0.5", "--port", "5222"});
  EXPECT_EQ(host_and_port.status, 1);
  EXPECT_THAT(host_and_port.err, HasSubstr("only a single command flag can be used"));
}

struct AddressCase {
  std::vector<std::string> args;
  int status;
  std::string error;  // expected in stderr when status is 1
  std::string host;   // nats.json afterwards
  int port;           // 0: the fixture's port
};

TEST_F(NatsServerCommand, HostPortAndReset) {
  const std::vector<AddressCase> cases = {
      {{"--host", "10.0.0.5"}, 0, "", "10.0.0.5", 0},
      {{"--host", "bad host"}, 1, "not a valid host name", "10.0.0.5", 0},
      {{"--host=-x.example"}, 1, "not a valid host name", "10.0.0.5", 0},
      {{"--host", "nats.example.org"}, 0, "", "nats.example.org", 0},
      {{"--host", "::1"}, 0, "", "::1", 0},
      {{"--port", "0"}, 1, "0 is not a valid port number", "::1", 0},
      {{"--port", "70000"}, 1, "70000 is not a valid port number", "::1", 0},
      {{"--port", "12ab"}, 1, "12ab is not a valid port number", "::1", 0},
      {{"--port", "5222"}, 0, "", "::1", 5222},
      {{"--reset"}, 0, "", "127.0.0.1", 4222},
  };
  for (const AddressCase& c : cases) {
    std::vector<std::string> args{"nats_server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CtlResult r = Ctl(args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:" + c.error));
    }
    const int port = c.port == 0 ? port_ : c.port;
    EXPECT_EQ(testsupport::ReadFile(work_ + "/nats.json"),
              "{\n    \"host\": \"" + c.host + "\",\n    \"port\": " + std::to_string(port) + "\n}");
    if (c.status == 0) {
      EXPECT_EQ(testsupport::ReadFile(work_ + "/nats.conf"),
                "host: " + c.host + "\nport: " + std::to_string(port) + "\n");
    }
  }
}

// A nats.json that is no regular file neither hangs the command nor fills its memory: the
// defaults stand in for it.
TEST_F(NatsServerCommand, StatusWithAHostileNatsJsonShowsTheDefaults) {
  const std::string json = work_ + "/nats.json";
  const std::string defaults =
      "\nknarvel-nats-server configuration:\n{\n    \"host\": \"127.0.0.1\",\n    \"port\": 4222\n}\n";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(json.c_str(), 0644), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", json); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(json);
    c.make();
    CtlResult r = Ctl({"nats_server", "--status"}, {}, 30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, defaults.size()), defaults);
  }
}

TEST_F(NatsServerCommand, ResetThatCannotWriteIsAnError) {
  // The work directory does not exist: nothing can be written there.
  testsupport::WriteFile(product_ + "/settings.yaml", "global_settings:\n  out_directory: " + work_ + "/missing\n");
  CtlResult r = Ctl({"nats_server", "--reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:"));
  EXPECT_FALSE(std::filesystem::exists(work_ + "/missing"));
}

TEST_F(NatsServerCommand, StartFailsClearlyWhenTheServerCannotRun) {
  std::filesystem::remove(product_ + "/knarvel-nats-server");
  CtlResult r = Ctl({"nats_server", "--start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:failed to start nats-server err = "));
}

// The product's server program replaced by a script (the link is a test product's own): it
// writes its process id beside itself, then runs `rest`.
class SlowServer : public NatsServerCommand {
 protected:
  void ReplaceServer(const std::string& rest) {
    const std::string program = product_ + "/knarvel-nats-server";
    std::filesystem::remove(program);
    testsupport::WriteFile(program, "#!/bin/sh\necho $$ >\"$0.pid\"\n" + rest);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  // The process id the script wrote, 0 while there is none.
  pid_t ScriptPid() const {
    const std::string text = testsupport::ReadFile(product_ + "/knarvel-nats-server.pid");
    return static_cast<pid_t>(std::atol(text.c_str()));
  }
};

// A server that takes longer than the first 300 ms to answer, as on a busy machine, is waited
// for: it is reported as started and gets its keeper.
TEST_F(SlowServer, AServerSlowToAnswerIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(ReplaceServer("sleep 1.5\nexec '" + testsupport::FindNatsServer() + "' \"$@\"\n"));
  CtlResult r = Ctl({"nats_server", "--start"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::NatsAccepts("127.0.0.1", port_));
  const pid_t server = ScriptPid();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitUntil([&] { return KeeperPids().size() == 1; }, 5s));
  EXPECT_EQ(FindProcesses(product_ + "/nats-keeper")[0].second,
            (std::vector<std::string>{product_ + "/nats-keeper", std::to_string(server)}));
}

// A server that never answers is ended by the start that made it: nothing is left for a later
// start to take for a working server.
TEST_F(SlowServer, AServerThatNeverAnswersIsEnded) {
  ASSERT_NO_FATAL_FAILURE(ReplaceServer("exec sleep 600\n"));
  CtlResult r = Ctl({"nats_server", "--start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:failed to start nats-server\""));
  const pid_t server = ScriptPid();
  ASSERT_GT(server, 0);
  EXPECT_FALSE(Alive(server)) << "the server it started still runs";
  EXPECT_TRUE(KeeperPids().empty());
}

// knarvel-ctl alone is interrupted (as a service manager, timeout or a kill by hand does) at
// several moments of a start that has to start the server. It still ends by the signal it got,
// and it leaves nothing that the documented commands cannot end: a server that answers has its
// keeper, so --kill ends it, and nothing else of the start runs on.
TEST_F(SlowServer, AnInterruptedStartLeavesNothingTheCommandsCannotEnd) {
  // The server answers about 0.35 s after it was started.
  ASSERT_NO_FATAL_FAILURE(ReplaceServer("sleep 0.35\nexec '" + testsupport::FindNatsServer() + "' \"$@\"\n"));
  enum class Moment { kAfter, kServerRuns, kServerAnswers, kKeeperRuns };
  struct Case {
    const char* what;
    std::vector<std::string> command;
    int sig;
    Moment moment;
    std::chrono::milliseconds after;  // for kAfter: after the command began
    bool group = false;               // to the command's whole process group (a terminal's ^C)
  };
  const std::vector<std::string> start{"nats_server", "--start"};
  const Case cases[] = {
      // The server runs, its keeper cannot yet: the signal always falls between the two.
      {"SIGTERM while the server starts", start, SIGTERM, Moment::kServerRuns, 0ms},
      {"SIGINT while the server starts", start, SIGINT, Moment::kServerRuns, 0ms},
      {"run: SIGTERM while the server starts", {"run"}, SIGTERM, Moment::kServerRuns, 0ms},
      {"SIGINT to the group while the server starts", start, SIGINT, Moment::kServerRuns, 0ms, true},
      {"SIGTERM once the server answers", start, SIGTERM, Moment::kServerAnswers, 0ms},
      {"SIGINT once the keeper runs", start, SIGINT, Moment::kKeeperRuns, 0ms},
      // Times as a user would hit them; what they fall on depends on the machine's speed.
      {"SIGINT at 0.1 s", start, SIGINT, Moment::kAfter, 100ms},
      {"SIGTERM at 0.3 s", start, SIGTERM, Moment::kAfter, 300ms},
      {"SIGINT at 0.45 s", start, SIGINT, Moment::kAfter, 450ms},
      {"SIGTERM at 0.6 s", start, SIGTERM, Moment::kAfter, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(product_ + "/knarvel-nats-server.pid");
    std::vector<std::string> argv{product_ + "/knarvel-ctl"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const auto began = std::chrono::steady_clock::now();
    const pid_t ctl = Spawn(argv);
    ASSERT_GT(ctl, 0);
    switch (c.moment) {
      case Moment::kAfter: std::this_thread::sleep_until(began + c.after); break;
      case Moment::kServerRuns: EXPECT_TRUE(WaitUntil([&] { return ScriptPid() > 0; }, 20s)); break;
      case Moment::kServerAnswers:
        EXPECT_TRUE(WaitUntil([&] { return testsupport::NatsAccepts("127.0.0.1", port_); }, 20s));
        break;
      case Moment::kKeeperRuns: EXPECT_TRUE(WaitUntil([&] { return !KeeperPids().empty(); }, 20s)); break;
    }
    kill(c.group ? -ctl : ctl, c.sig);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return !Alive(ctl); }, 30s)) << "the command did not end";
    ASSERT_EQ(waitpid(ctl, &status, 0), ctl);
    // Or the start was over before the signal came (a test thread held back on a busy machine).
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.sig) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "wait status " << status;
    if (testsupport::NatsAccepts("127.0.0.1", port_)) {
      CtlResult killed = Ctl({"nats_server", "--kill"});
      EXPECT_EQ(killed.status, 0) << killed.err;
    }
    // The server, its keeper and the script's sleep were in the command's process group.
    std::vector<pid_t> left;
    EXPECT_TRUE(WaitUntil([&] { return (left = GroupPids(ctl)).empty(); }, 10s))
        << left.size() << " processes of the start still run, the first " << left[0];
    if (HasFailure()) return;
  }
}

// knarvel-ctl ignores SIGPIPE for itself: the server and the keeper it starts must not inherit
// that, nor a blocked signal. Each program is put behind a script that notes what it was given,
// with shell builtins only: a shell blocks every signal for a moment while it forks, so a grep
// started from it could read that passing mask instead. The script then runs the program,
// moved aside: the keeper is a hard link, no symbolic one, so its canonical path would be the
// script itself, which would run itself without end and rewrite its notes all the while.
TEST_F(NatsServerCommand, WhatTheStartRunsHasDefaultSignals) {
  for (const char* name : {"knarvel-nats-server", "nats-keeper"}) {
    const std::string program = product_ + "/" + name;
    const std::string real = program + ".real";
    std::filesystem::rename(program, real);
    testsupport::WriteFile(program,
                           "#!/bin/sh\nwhile read -r line; do case $line in Sig*) echo \"$line\" ;; esac; done "
                           "</proc/$$/status >\"$0.signals\"\nexec '" +
                               real + "' \"$@\"\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  CtlResult r = StartServer();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"knarvel-nats-server", "nats-keeper"}) {
    SCOPED_TRACE(name);
    const std::string noted = product_ + "/" + name + ".signals";
    // The notes are complete once their last line is there; they are judged as read then.
    std::string text;
    ASSERT_TRUE(WaitUntil(
        [&] {
          text = testsupport::ReadFile(noted);
          return text.find("SigCgt") != std::string::npos;
        },
        20s))
        << text;
    auto mask = [&](const std::string& field) {
      const size_t at = text.find(field + ":\t");
      return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << text;
    EXPECT_EQ(mask("SigBlk"), 0u) << text;
    // And the script went on to the program itself.
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(product_ + "/" + name + ".real").size() == 1; }, 20s));
  }
}

// --kill only asks: with nobody to end the server, it must not report success.
TEST_F(NatsServerCommand, KillOfAServerThatDoesNotStopFails) {
  ASSERT_EQ(StartServer().status, 0);
  ASSERT_TRUE(WaitUntil([&] { return KeeperPids().size() == 1; }, 5s));
  for (pid_t keeper : KeeperPids()) kill(keeper, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return KeeperPids().empty(); }, 5s));
  CtlResult r = Ctl({"nats_server", "--kill"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:knarvel-nats-server at nats://127.0.0.1:" + std::to_string(port_) +
                               " was asked to stop but still answers"));
  EXPECT_EQ(ServerPids().size(), 1u);
}

// The command's text is the server start's; the failure text names the keeper.
TEST_F(NatsServerCommand, KeeperThatCannotStartIsNamed) {
  std::filesystem::remove(product_ + "/nats-keeper");
  CtlResult r = StartServer();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("knarvel-ctl stopped:failed to start nats-server err = fork/exec " + product_ +
                               "/nats-keeper: "));
  EXPECT_EQ(ServerPids().size(), 1u);
}

// --killall ends every knarvel-nats-server on the machine: run it where it can only see this
// test's processes, in a PID namespace of its own.
TEST_F(NatsServerCommand, KillallEndsEveryServer) {
  const std::string script = root_ + "/killall.sh";
  testsupport::WriteFile(script,
                         "set -u\n"
                         "\"$CTL\" nats_server --start || exit 10\n"
                         "\"$SERVER\" -a 127.0.0.1 -p \"$SECOND_PORT\" >/dev/null 2>&1 &\n"
                         "sleep 0.5\n"
                         "[ \"$(pgrep -c -f \"$NAME\")\" -ge 2 ] || exit 11\n"
                         "\"$CTL\" nats_server --killall || exit 12\n"
                         "for i in $(seq 50); do pgrep -f \"$NAME\" >/dev/null || exit 0; sleep 0.1; done\n"
                         "exit 13\n");
  if (system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0 &&
      system("unshare --user --map-root-user --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  const bool root = geteuid() == 0;
  std::vector<std::string> argv{"/usr/bin/unshare"};
  if (!root) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc", "/bin/sh", script});
  pid_t pid = Spawn(argv, {{"CTL", product_ + "/knarvel-ctl"},
                           {"SERVER", product_ + "/knarvel-nats-server"},
                           {"NAME", "knarvel-nats-server"},
                           {"SECOND_PORT", std::to_string(testsupport::FreeLoopbackPort())}});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: start failed, 11: servers not running, 12: killall failed, "
                                       "13: a server survived";
}

}  // namespace
}  // namespace e2e
