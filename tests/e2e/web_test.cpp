// knarvel-ctl and the web service end to end: login (flags, and the questions on a terminal),
// run and stop reporting the session, logout; the built programs, a real NATS server, the
// stand-in engine and an HTTPS fake of the web service trusted through SSL_CERT_FILE.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "e2e/product_fixture.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "test_ca.h"
#include "web_service_fake.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;

class WebService : public ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    if (IsSkipped() || HasFailure()) return;
    ca_ = std::make_unique<fakes::CertificateAuthority>();
    service_ = std::make_unique<fakes::FakeWebService>(ca_->issue_server({"localhost"}, {"127.0.0.1"}));
    env_ = {{"SSL_CERT_FILE", ca_->cert_path()}};
  }

  // Run and stop need the NATS server; login and logout do not.
  void StartNats() {
    CtlResult r = StartServer();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // `knarvel-ctl stop` with its log going to a file that the test reads while it runs (to
  // hold a web request until the controller has seen the engine's exit); the log is also
  // given as the result's err.
  CtlResult StopLoggingTo(const std::string& log) {
    CtlResult r = Program({"/bin/sh", "-c", "exec \"$0\" stop 2>\"$1\"", product_ + "/knarvel-ctl", log}, env_);
    r.err = testsupport::ReadFile(log);
    return r;
  }

  // Holds while the log file does not hold `text`.
  static fakes::FakeWebService::Condition Logged(const std::string& log, const std::string& text) {
    return [log, text] { return testsupport::ReadFile(log).find(text) != std::string::npos; };
  }

  void TearDown() override {
    service_.reset();
    ProductFixture::TearDown();
  }

  CtlResult Login() {
    return Ctl({"login", "--server", service_->url(), "--email", "user@example.com", "--pass", "secret"}, env_);
  }

  std::string credentials() const { return work_ + "/credentials.yaml"; }

  // The --session value of the n-th engine start.
  std::string SessionOf(size_t n) {
    auto starts = JournalEvents("start");
    if (n >= starts.size()) return "";
    for (const std::string& a : starts[n]["args"].get<std::vector<std::string>>()) {
      if (a.rfind("--session=", 0) == 0) return a.substr(10);
    }
    return "";
  }

  std::unique_ptr<fakes::CertificateAuthority> ca_;
  std::unique_ptr<fakes::FakeWebService> service_;
  std::map<std::string, std::string> env_;
};

TEST_F(WebService, LoginRunStopLogout) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  CtlResult login = Login();
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.err, HasSubstr("Logged in to: " + service_->url() + " successfully!"));
  EXPECT_THAT(login.err, HasSubstr("Device registered: GUID=device-guid-1, Signature="));
  EXPECT_THAT(login.err, HasSubstr("Credential saved to: " + credentials()));
  EXPECT_THAT(login.out + login.err, Not(HasSubstr("secret")));
  EXPECT_THAT(login.out + login.err, Not(HasSubstr("token-1")));
  struct stat st;
  ASSERT_EQ(stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testsupport::WriteFile(rundir_ + "/knobs.yaml", "knobs:\n  threads: 4\n");
  CtlResult run = Ctl({"run"}, env_);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string id = SessionOf(0);
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(run.err, HasSubstr("Reporting session \\\"" + id + "\\\" to web service \\\"" + service_->url()));
  EXPECT_THAT(run.err, HasSubstr("run: service started successfully"));
  json session = service_->session(id);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["definition"], "knobs:\n  threads: 4\n");
  EXPECT_EQ(session["attachments"], (json{{"knobs.yaml", "knobs:\n  threads: 4\n"}}));
  EXPECT_EQ(session["metadata"]["engine"], "knarvel-runtime stand-in");
  EXPECT_EQ(session["metadata"]["session"], id);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(session["inventory"]["nodes"]["admin"]["Host"]["Hostname"], host);
  EXPECT_EQ(session["ends_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(session["device_id"], "device-guid-1");
  const json startsAt = session["starts_at"];

  CtlResult stop = Ctl({"stop"}, env_);
  ASSERT_EQ(stop.status, 0) << stop.err;
  session = service_->session(id);
  EXPECT_NE(session["ends_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(session["starts_at"], startsAt);

  // The same session id again: the record is replaced, with a fresh start and no end.
  ASSERT_TRUE(WaitUntil([&] { return JournalEvents("exit").size() == 1; }, 30s));
  CtlResult rerun = Ctl({"run", "--session", id}, env_);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(service_->session(id)["ends_at"], "0001-01-01T00:00:00Z");
  ASSERT_EQ(Ctl({"stop"}, env_).status, 0);

  std::vector<std::string> calls = service_->calls();
  const std::string path = "/api/slm/sessions/" + id;
  EXPECT_THAT(calls, ElementsAre("POST /api/accounts/login/", "GET /api/slm/devices", "POST /api/slm/devices/",
                                 "GET /api/system/knarvel-version/runtime/", "GET " + path, "POST /api/slm/sessions/",
                                 "GET " + path, "PATCH " + path + "/", "GET " + path, "PUT " + path + "/",
                                 "GET " + path, "PATCH " + path + "/"));

  CtlResult logout = Ctl({"logout"}, env_);
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_THAT(logout.err, HasSubstr("Logged out successfully"));
  EXPECT_FALSE(std::filesystem::exists(credentials()));

  // Logged out: nothing is reported.
  ASSERT_TRUE(WaitUntil([&] { return JournalEvents("exit").size() == 2; }, 30s));
  const size_t before = service_->requests().size();
  CtlResult unreported = Ctl({"run"}, env_);
  ASSERT_EQ(unreported.status, 0) << unreported.err;
  EXPECT_THAT(unreported.err, Not(HasSubstr("Reporting session")));
  ASSERT_EQ(Ctl({"stop"}, env_).status, 0);
  EXPECT_EQ(service_->requests().size(), before);

  CtlResult again = Ctl({"logout"}, env_);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("Error authenticating to Vantaret."));
  EXPECT_THAT(again.err,
              HasSubstr("knarvel-ctl stopped:settings file " + credentials() + ": permissions error: doesn't exist"));
}

// A service that reads the request and then resets the connection: each command ends as on
// any other transport failure, with its message (the controller once died of SIGPIPE, 141).
TEST_F(WebService, AServiceThatResetsTheConnection) {
  fakes::FakeReply reset;
  reset.reset = true;
  service_->answer_next("POST", "/api/accounts/login/", reset);
  CtlResult login = Login();
  EXPECT_EQ(login.status, 1) << login.err;
  EXPECT_THAT(login.err, HasSubstr("knarvel-ctl stopped:Post \\\"" + service_->url() + "/api/accounts/login/\\\": "));
  EXPECT_FALSE(std::filesystem::exists(credentials()));

  // The version check never fails the login.
  service_->answer_next("GET", "/api/system/knarvel-version/", reset);
  login = Login();
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.err, HasSubstr("Error getting product version from Web Service: Get "));
  EXPECT_TRUE(std::filesystem::exists(credentials()));

  service_->answer_next("POST", "/api/accounts/logout/", reset);
  CtlResult logout = Ctl({"logout"}, env_);
  EXPECT_EQ(logout.status, 1) << logout.err;
  EXPECT_THAT(logout.err, HasSubstr("knarvel-ctl stopped:Post \\\"" + service_->url() + "/api/accounts/logout/\\\": "));
  EXPECT_TRUE(std::filesystem::exists(credentials())) << "a failed logout keeps the file";
}

TEST_F(WebService, QuestionsOnATerminal) {
  const std::string ctl = product_ + "/knarvel-ctl";
  testsupport::PtyResult r = testsupport::RunInPty({ctl, "login"},
                                                   {{"Server FQDN [https://vantaret.ostrivan.com]: ", service_->url()},
                                                    {"Email Address: ", "user@example.com"},
                                                    {"Password: ", "secret"}},
                                                   env_, rundir_);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.answered, 3u) << r.output;
  EXPECT_THAT(r.output, HasSubstr(service_->url() + "\r\n"));  // the terminal echoes the answers...
  EXPECT_THAT(r.output, Not(HasSubstr("secret")));             // ...but not the password
  EXPECT_THAT(r.output, HasSubstr("Device registered: GUID=device-guid-1"));
  EXPECT_TRUE(std::filesystem::exists(credentials()));

  // Only the password is asked when the rest is given; the device is found again.
  testsupport::PtyResult second =
      testsupport::RunInPty({ctl, "login", "--server", service_->url(), "--email", "user@example.com"},
                            {{"Password: ", "secret"}}, env_, rundir_);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, Not(HasSubstr("Server FQDN")));
  EXPECT_THAT(second.output, Not(HasSubstr("Email Address")));
  EXPECT_THAT(second.output, HasSubstr("Device registered: GUID=device-guid-1"));
  EXPECT_EQ(service_->devices().size(), 1u);

  // Without a terminal the password cannot be read.
  CtlResult noTerminal = Ctl({"login", "--server", service_->url(), "--email", "user@example.com"}, env_);
  EXPECT_EQ(noTerminal.status, 1);
  EXPECT_EQ(noTerminal.out, "Password: ");
  EXPECT_THAT(noTerminal.err, HasSubstr("knarvel-ctl stopped:reading password: inappropriate ioctl for device"));
}

TEST_F(WebService, CtrlCAtThePasswordQuestionLeavesTheTerminalEchoing) {
  testsupport::PtyResult r = testsupport::RunInPty(
      {product_ + "/knarvel-ctl", "login", "--server", service_->url(), "--email", "user@example.com"},
      {{"Password: ", "\x03", /*newline=*/false}}, env_, rundir_);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.answered, 1u) << r.output;
  EXPECT_EQ(r.signal, SIGINT) << r.output;
  EXPECT_TRUE(r.echoes) << "the terminal was left without echo";
  EXPECT_FALSE(std::filesystem::exists(credentials()));
}

TEST_F(WebService, AnEngineExitDuringTheStopUpdateWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  ASSERT_EQ(Login().status, 0);
  ASSERT_EQ(Ctl({"run"}, {{"SSL_CERT_FILE", ca_->cert_path()}, {"KNARVEL_RUNTIME_STANDIN", "stop-exit=4"}}).status, 0);
  const std::string id = SessionOf(0);
  // The record is read only once the controller has seen the engine's exit event.
  const std::string log = root_ + "/stop.log";
  service_->hold_next("GET", "/api/slm/sessions/", Logged(log, "Runtime exited with code 4"));
  CtlResult stop = StopLoggingTo(log);
  EXPECT_EQ(stop.status, 4) << stop.err;
  EXPECT_THAT(stop.err, HasSubstr("Runtime exited with code 4"));
  EXPECT_EQ(service_->calls().back(), "PATCH /api/slm/sessions/" + id + "/");
  EXPECT_NE(service_->session(id)["ends_at"], "0001-01-01T00:00:00Z") << "the end time is written";
}

TEST_F(WebService, ReportFailuresEndTheCommand) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  ASSERT_EQ(Login().status, 0);
  service_->answer_next("POST", "/api/slm/sessions/", {500, "text/plain", "", {}});
  CtlResult run = Ctl({"run"}, env_);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("knarvel-ctl stopped:reading response failed: 500 Internal Server Error"));
  EXPECT_TRUE(Alive(JournalEvents("start")[0]["pid"].get<pid_t>())) << "the engine keeps running";

  // The engine's exit event (code 0) comes while the record is looked up: the failure still
  // ends the command with status 1.
  const std::string log = root_ + "/stop.log";
  service_->answer_next("GET", "/api/slm/sessions/", {404, "text/plain", "", {}},
                        Logged(log, "Runtime exited with code 0"));
  CtlResult stop = StopLoggingTo(log);
  EXPECT_EQ(stop.status, 1);
  EXPECT_THAT(stop.err, HasSubstr("Runtime exited with code 0"));
  EXPECT_THAT(stop.err, HasSubstr("Session " + SessionOf(0) + " was not found"));
  EXPECT_THAT(stop.err, HasSubstr("knarvel-ctl stopped:reading response failed: page not found"));
}

// The machine id is given with a private mount namespace and bind mounts; the real files are
// never written.
class MachineId : public WebService {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    WebService::SetUp();
  }

  CtlResult LoginWithMachineId(const std::string& id) {
    const std::string file = root_ + "/machine-id";
    testsupport::WriteFile(file, id);
    const std::string script =
        "for f in /etc/machine-id /var/lib/dbus/machine-id; do "
        "  if [ -e \"$f\" ]; then mount --bind \"$0\" \"$f\" || exit 99; fi; "
        "done; exec \"$@\"";
    return Program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, file, product_ + "/knarvel-ctl", "login",
                    "--server", service_->url(), "--email", "user@example.com", "--pass", "secret"},
                   env_);
  }
};

TEST_F(MachineId, AnotherHostIsAnotherDevice) {
  ASSERT_EQ(Login().status, 0);
  CtlResult other = LoginWithMachineId("0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(other.status, 0) << other.err;
  const auto devices = service_->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["signature"], "33e9f799346955b885e511e37123f3f9d127bcef1c735246f2c0e79ddd7ffd8d");
  EXPECT_NE(devices[0]["signature"], devices[1]["signature"]);
}

TEST_F(MachineId, NoMachineIdIsFatalAndStoresNothing) {
  CtlResult r = LoginWithMachineId(" \n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"machineid: "));
  EXPECT_THAT(r.err, HasSubstr("is empty\""));
  EXPECT_FALSE(std::filesystem::exists(credentials()));
  EXPECT_TRUE(service_->devices().empty());
}

}  // namespace
}  // namespace e2e
