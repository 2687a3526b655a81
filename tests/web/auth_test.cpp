// Login, logout and credentials.yaml in process, against the HTTPS fake of the web service,
// with the questions answered by a scripted terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/paths.h"
#include "utils/version.h"
#include "web/auth_controller.h"
#include "web_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers the questions in order; an answer that is an error text starting with "!" fails the
// read with that text.
class ScriptedTerminal : public web::Terminal {
 public:
  // The terminal keeps only a pointer to the prompt list, so the vector it records into must
  // outlive the terminal; the fixture's prompts_ does.
  explicit ScriptedTerminal(std::deque<std::string> answers, std::vector<std::string>* prompts)
      : answers_(std::move(answers)), prompts_(prompts) {}
  // Bare newlines are dropped, so the prompt lists the tests expect hold only question texts and
  // never "\n".
  void Print(const std::string& text) override {
    if (text != "\n") prompts_->push_back(text);
  }
  utils::Error ReadLine(std::string& line) override { return next(line); }
  // The password prompt goes through Print like any other, so prompts_ shows password questions in
  // the order they were asked.
  utils::Error ReadPassword(const std::string& prompt, std::string& line) override {
    Print(prompt);
    return next(line);
  }

 private:
  // An empty script fails the read with "EOF", which the Questions test expects as the login error
  // when no answer is scripted. An answer such as "!reading password: x" fails with "reading
  // password: x"; line still receives the whole answer, "!" included.
  utils::Error next(std::string& line) {
    if (answers_.empty()) return utils::Error("EOF");
    line = answers_.front();
    answers_.pop_front();
    if (!line.empty() && line[0] == '!') return utils::Error(line.substr(1));
    return {};
  }
  std::deque<std::string> answers_;
  std::vector<std::string>* prompts_;
};

// Each test runs against the fake service of WebServiceTest. SetUp writes a settings.yaml whose
// out_directory is <work>/work, the directory whose mode the first test checks after login.
class Login : public webtest::WebServiceTest {
 protected:
  void SetUp() override {
    WebServiceTest::SetUp();
    // The update cases of VersionCheck read as if the running version were v2.7.0: 2.7.0 and 2.6.9
    // give no message, 2.7.1 does.
    version::Init();
    // The controller loads settings.yaml itself: one naming the work directory.
    cfg_.SettingsPath = work_.file("settings.yaml");
    testsupport::WriteFile(cfg_.SettingsPath, "global_settings:\n  out_directory: " + work_.path() + "/work\n");
  }

  // Each call builds a new controller from cfg_. The default empty script makes any question fail
  // with "EOF", so a login that succeeds after withFlags() has asked nothing.
  std::unique_ptr<web::AuthController> controller(std::deque<std::string> answers = {}) {
    auto auth = web::NewAuthController(cfg_);
    auth->terminal = std::make_unique<ScriptedTerminal>(std::move(answers), &prompts_);
    return auth;
  }

  // Credentials are set as if given as flags, password first, as the Questions test compares them.
  // Server stays as cfg_ holds it.
  void withFlags() { cfg_.Credentials = {"secret", "user@example.com"}; }

  std::vector<std::string> prompts_;
};

// With every flag set, exactly four requests are made, in order: login, device list, registration
// of the device, runtime version.
TEST_F(Login, WithEveryFlagAsksNothingAndStoresTheCredentials) {
  withFlags();
  testsupport::LogCapture log;
  // Login returns an error that tests false on success, so ASSERT_FALSE here means the login
  // succeeded.
  ASSERT_FALSE(controller()->Login());
  EXPECT_TRUE(prompts_.empty());
  EXPECT_THAT(service_->calls(), ElementsAre("POST /api/accounts/login/", "GET /api/slm/devices",
                                             "POST /api/slm/devices/", "GET /api/system/knarvel-version/runtime/"));

  // The signature computed here must match the one the fake recorded for the registered device.
  web::Result<std::string> signature = web::DeviceSignature();
  ASSERT_FALSE(signature.err) << signature.err.text();
  ASSERT_EQ(service_->devices().size(), 1u);
  EXPECT_EQ(service_->devices()[0]["signature"], signature.value);
  const nlohmann::json props = service_->devices()[0]["props"];
  // props has three members; records_test shows them as mac, ip and hostname.
  EXPECT_EQ(props.size(), 3u);
  EXPECT_FALSE(props["hostname"].get<std::string>().empty());

  // credentials.yaml is read back with the settings loader, so whatever is saved must also load as
  // a settings file.
  settings::LoadResult stored = settings::Load(credentialsPath());
  ASSERT_FALSE(stored.err) << stored.err.text();
  EXPECT_EQ(stored.config->GlobalSettings.Url, service_->url());
  EXPECT_EQ(stored.config->GlobalSettings.Token, "token-1");
  EXPECT_EQ(stored.config->GlobalSettings.Device, (settings::Device{"device-guid-1", "device-1", signature.value}));
  // The file must have mode 0600 and the work directory 0700, so only the owner can read the
  // token.
  struct stat st;
  ASSERT_EQ(stat(credentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((work_.path() + "/work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The token is also put into the caller's config, not only into the file.
  EXPECT_EQ(cfg_.AuthToken, "token-1");

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Logged in to: " + service_->url() + " successfully!"));
  EXPECT_THAT(text, HasSubstr("Device registered: GUID=device-guid-1, Signature=" + signature.value + ", id=device-1"));
  EXPECT_THAT(text, HasSubstr("Credential saved to: " + credentialsPath()));
  // Neither the password nor the token may appear anywhere in the log.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("token-1")));

  // A second login finds the device by its signature.
  config::RestConfig again;
  // A new config with the same settings and flags: the device list already holds this signature,
  // so no second device is registered.
  again.Server = service_->url();
  again.SettingsPath = cfg_.SettingsPath;
  again.Credentials = cfg_.Credentials;
  testsupport::LogCapture log2;
  ASSERT_FALSE(web::NewAuthController(again)->Login());
  EXPECT_EQ(service_->devices().size(), 1u);
  EXPECT_THAT(log2.text(), HasSubstr("Device registered: GUID=device-guid-1"));
}

// Only values not given as flags are asked for, in the order server, email, password; the server
// prompt shows kDefaultServerAddr as its default. A validation failure stops before any request;
// only the wrong password reaches the service, which answers 400.
TEST_F(Login, Questions) {
  const std::string fake = service_->url();
  const struct {
    std::string server, email;  // given as flags
    std::deque<std::string> answers;
    std::vector<std::string> prompts;  // asked, in order
    std::string error;                 // empty: logged in
  } cases[] = {
      {"",
       "",
       {fake, " user@example.com ", "secret"},
       {std::string("Server FQDN [") + config::kDefaultServerAddr + "]: ", "Email Address: ", "Password: "},
       ""},
      {fake, "", {"user@example.com", "secret"}, {"Email Address: ", "Password: "}, ""},
      {fake, "user@example.com", {"secret "}, {"Password: "}, ""},  // the answer is trimmed
      // Only --email: the default address is kept and only the password is asked for.
      {"",
       "user@example.com",
       {"!reading password: inappropriate ioctl for device"},
       {"Password: "},
       "reading password: inappropriate ioctl for device"},
      {"", "", {}, {std::string("Server FQDN [") + config::kDefaultServerAddr + "]: "}, "EOF"},
      {"",
       "",
       {"bad host"},
       {std::string("Server FQDN [") + config::kDefaultServerAddr + "]: "},
       "[bad host] is not a valid FQDN"},
      {"http://127.0.0.1:1",
       "user@example.com",
       {},
       {},
       "\"http://127.0.0.1:1\": the web service is reached over https only"},
      {fake, "", {"not-an-address"}, {"Email Address: "}, "[not-an-address] is not a valid email"},
      // The answer is shown whole, escaped, not cut at its NUL byte.
      {fake,
       "",
       {std::string("u\0ser@example.com\x1b[2J", 21)},
       {"Email Address: "},
       "[u\\x00ser@example.com\\x1b[2J] is not a valid email"},
      // Endpoint paths are appended to the address: a query or fragment would take them in.
      {fake + "?x=1", "user@example.com", {}, {}, "[" + fake + "?x=1] is not a valid FQDN"},
      {fake + "/#top", "user@example.com", {}, {}, "[" + fake + "/#top] is not a valid FQDN"},
      {fake, "user@example.com", {"wrong"}, {"Password: "}, "reading response failed: 400 Bad Request"},
  };
  // Each case builds its own config, so answers stored by one case cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.email + " " + c.error);
    config::RestConfig cfg;
    cfg.SettingsPath = cfg_.SettingsPath;
    cfg.Server = c.server;
    cfg.Credentials.Email = c.email;
    // The list is cleared because every case's terminal records into the same fixture vector.
    prompts_.clear();
    auto auth = web::NewAuthController(cfg);
    // c is const, so the answers are copied into the terminal, not moved.
    auth->terminal = std::make_unique<ScriptedTerminal>(c.answers, &prompts_);
    // The request count taken here lets a failed case prove it sent nothing.
    const size_t before = service_->requests().size();
    utils::Error err = auth->Login();
    EXPECT_EQ(err ? err.text() : "", c.error);
    EXPECT_EQ(prompts_, c.prompts);
    if (c.error.empty()) {
      EXPECT_EQ(cfg.Credentials.Email, "user@example.com");
      EXPECT_EQ(cfg.Credentials.Password, "secret");
    } else if (c.error.rfind("reading response failed", 0) != 0) {
      EXPECT_EQ(service_->requests().size(), before) << "no request sent";
    }
  }
}

// Each case sets the fake's next answer at one endpoint while the steps before it succeed; a
// failure at any step must leave no credentials.yaml.
TEST_F(Login, FailuresStoreNothing) {
  withFlags();
  const struct {
    const char* method;
    const char* path;
    fakes::FakeReply reply;
    std::string error;
  } cases[] = {
      {"POST",
       "/api/accounts/login/",
       {200, "application/json", R"({"detail":"welcome"})", {}},
       "the login answer holds no token"},
      {"GET", "/api/slm/devices", {500, "text/plain", "", {}}, "reading response failed: 500 Internal Server Error"},
      {"POST", "/api/slm/devices/", {403, "text/plain", "", {}}, "reading response failed: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    service_->answer_next(c.method, c.path, c.reply);
    // A new controller per case, so no state from an earlier failure carries over.
    utils::Error err = controller()->Login();
    EXPECT_EQ(err ? err.text() : "", c.error);
    EXPECT_FALSE(utils::FileExists(credentialsPath())) << c.error;
  }
}

// An answer that credentials.yaml could not hold so that it reads back (here a device
// record larger than a settings file may be) is refused before anything is written.
TEST_F(Login, AnAnswerTooLargeToReadBackIsNotStored) {
  // Both cases give the device a guid one byte over MaxSettingsFileSize, so a file holding it
  // could not be loaded back.
  withFlags();
  web::Result<std::string> signature = web::DeviceSignature();
  ASSERT_FALSE(signature.err) << signature.err.text();
  const std::string huge(settings::MaxSettingsFileSize + 1, 'g');
  // The record arrives either as the answer to registration or from the device list. add_device
  // uses this host's signature, so the login finds that device instead of registering one.
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"registered",
       [&] {
         service_->answer_next(
             "POST", "/api/slm/devices/",
             {201,
              "application/json",
              nlohmann::json{{"guid", huge}, {"device_id", "d"}, {"signature", signature.value}}.dump(),
              {}});
       }},
      {"found in the list", [&] { service_->add_device(huge, "d", signature.value); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    testsupport::LogCapture log;
    utils::Error err = controller()->Login();
    // The error names the credentials path and the size limit, and the log shows it under "Error
    // saving auth data"; no file is written.
    EXPECT_THAT(err.text(), HasSubstr("write " + credentialsPath() + ": the record takes "));
    EXPECT_THAT(err.text(), HasSubstr("bytes, more than the 4194304 a settings file may have"));
    EXPECT_THAT(log.text(), HasSubstr("Error saving auth data: write "));
    EXPECT_FALSE(utils::FileExists(credentialsPath()));
  }
}

// The fake serves each version in turn. A message appears only for a newer version: "2.8" is shown
// as v2.8.0, while "junk", equal and older versions give none. An empty served version makes the
// fake answer 404.
TEST_F(Login, VersionCheck) {
  withFlags();
  const std::string update = "New Knarvel Runtime version is available: ";
  const struct {
    std::string served;
    std::string message;  // empty: no update message
  } cases[] = {
      {"2.7.0", ""},     {"2.7.1", "v2.7.1"}, {"2.6.9", ""}, {"2.8.0-beta", "v2.8.0-beta"},
      {"2.8", "v2.8.0"}, {"junk", ""},        {"", ""},  // 404
  };
  for (const auto& c : cases) {
    service_->set_version(c.served);
    testsupport::LogCapture log;
    // A failed or odd version check is only logged; the login itself still succeeds.
    ASSERT_FALSE(controller()->Login()) << "the check never fails the login";
    const std::string text = log.text();
    if (c.message.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(update))) << c.served;
    } else {
      // The log escapes the message's newline, so the expected text holds a backslash followed by
      // n.
      EXPECT_THAT(text,
                  HasSubstr(update + c.message + "\\nPlease visit " + web::kDownloadPage + " to get the new version."));
    }
    EXPECT_THAT(text, HasSubstr("Available version: "));
    // With 404 both the request error and the summary line are logged, each with the fake's "page
    // not found".
    if (c.served.empty()) {
      EXPECT_THAT(text, HasSubstr("Version request failed with error:reading response failed: page not found"));
      EXPECT_THAT(text, HasSubstr("Error getting product version from Web Service: reading response failed: page "
                                  "not found"));
    }
  }
}

// The same for a token too large to read back (sent through a real service's headers, which
// the fake refuses at that size): the saving refuses it, and the file of an earlier login stays.
TEST_F(Login, ATokenTooLargeToReadBackIsNotSaved) {
  withFlags();
  // The first login writes a good file holding token-1, so the test can show that a refused save
  // leaves it unchanged.
  ASSERT_FALSE(controller()->Login());
  settings::Config credentials;
  credentials.GlobalSettings.Url = service_->url();
  // The token alone is MaxSettingsFileSize bytes; with the YAML around it the record goes over the
  // limit.
  credentials.GlobalSettings.Token = std::string(settings::MaxSettingsFileSize, 't');
  EXPECT_THAT(controller()->SaveCredentials(credentials).text(),
              testing::MatchesRegex("write " + credentialsPath() +
                                    ": the record takes [0-9]+ bytes, more than the 4194304 a settings file may have"));
  // The old file still loads with token-1, so the size is refused before the file is touched.
  settings::LoadResult stored = settings::Load(credentialsPath());
  ASSERT_FALSE(stored.err) << stored.err.text();
  EXPECT_EQ(stored.config->GlobalSettings.Token, "token-1");
}

// The service's texts in the log are escaped and cut: a long device id or version is not
// written out whole.
TEST_F(Login, LongTextsOfTheServiceAreShownCut) {
  withFlags();
  web::Result<std::string> signature = web::DeviceSignature();
  ASSERT_FALSE(signature.err) << signature.err.text();
  // A 5000-byte guid whose signature matches this host, so the login logs this device as
  // registered.
  service_->add_device(std::string(5000, 'g'), "d", signature.value);
  const std::string release = "2.8.0-" + std::string(5000, 'b');
  service_->set_version(release);
  testsupport::LogCapture log;
  ASSERT_FALSE(controller()->Login());
  // The text is cut to its first 1024 bytes, followed by " ... (cut, 5000 bytes in all)".
  EXPECT_THAT(log.text(), HasSubstr("Device registered: GUID=" + std::string(1024, 'g') +
                                    " ... (cut, 5000 bytes in all), Signature="));
  // "v" plus the release is 1 + 6 + 5000 = 5007 bytes; the cut keeps 1024 of them, "v" and 1023
  // bytes of the release.
  const std::string shown = "v" + release.substr(0, 1023) + " ... (cut, 5007 bytes in all)";
  EXPECT_THAT(log.text(), HasSubstr("Available version: " + shown));
  EXPECT_THAT(log.text(), HasSubstr("New Knarvel Runtime version is available: " + shown + "\\nPlease visit "));
  EXPECT_THAT(log.text(), Not(HasSubstr(std::string(1025, 'g'))));
  EXPECT_THAT(log.text(), Not(HasSubstr(std::string(1024, 'b'))));
}

// A logout the server refuses keeps the file, a successful one deletes it, and with no file the
// user is told to log in first.
TEST_F(Login, Logout) {
  withFlags();
  ASSERT_FALSE(controller()->Login());
  ASSERT_TRUE(utils::FileExists(credentialsPath()));

  // The server refuses the token: the file stays.
  service_->answer_next("POST", "/api/accounts/logout/", {401, "application/json", "{}", {}});
  // Only the settings path is given; the server and token come from the credentials file of the
  // login above.
  config::RestConfig out;
  out.SettingsPath = cfg_.SettingsPath;
  EXPECT_EQ(web::NewAuthController(out)->Logout().text(), "reading response failed: 401 Unauthorized");
  EXPECT_TRUE(utils::FileExists(credentialsPath()));

  testsupport::LogCapture log;
  config::RestConfig out2;
  out2.SettingsPath = cfg_.SettingsPath;
  ASSERT_FALSE(web::NewAuthController(out2)->Logout());
  EXPECT_FALSE(utils::FileExists(credentialsPath()));
  EXPECT_THAT(log.text(), HasSubstr("Logged out successfully"));
  // The logout request carries the saved token as a Bearer header.
  const fakes::RecordedRequest last = service_->requests().back();
  EXPECT_EQ(last.method + " " + last.target, "POST /api/accounts/logout/");
  EXPECT_EQ(last.header("Authorization"), "Bearer token-1");

  // Without a credentials file.
  testsupport::LogCapture log3;
  config::RestConfig out3;
  out3.SettingsPath = cfg_.SettingsPath;
  // The error names the missing file; the log adds the hint to log in, its newline escaped as
  // "\n".
  EXPECT_EQ(web::NewAuthController(out3)->Logout().text(),
            "settings file " + credentialsPath() + ": permissions error: doesn't exist");
  EXPECT_THAT(log3.text(), HasSubstr("Error authenticating to Vantaret.\\nPlease make sure you have logged in using "
                                     "`knarvel-ctl login` and try again."));
}

// A credentials file that is there but cannot be read would keep run, stop and logout failing:
// logout removes it, without a request (it has no token to send).
TEST_F(Login, LogoutRemovesACredentialsFileItCannotRead) {
  // A file over the size limit and one that is not YAML both count as unreadable; why holds part
  // of the reason the warning names.
  const struct {
    const char* what;
    std::string text;
    std::string why;  // in the warning
  } cases[] = {
      {"too large", std::string(settings::MaxSettingsFileSize + 1, '#'), "file is larger than 4194304 bytes"},
      {"no YAML", "global_settings: [\n", "[line 2] workload: global_settings: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // create_directories returns false when the directory already exists, so the OR accepts either
    // outcome.
    ASSERT_TRUE(std::filesystem::create_directories(work_.path() + "/work") ||
                std::filesystem::is_directory(work_.path() + "/work"));
    testsupport::WriteFile(credentialsPath(), c.text);
    const size_t before = service_->requests().size();
    testsupport::LogCapture log;
    config::RestConfig out;
    out.SettingsPath = cfg_.SettingsPath;
    // Removing the unreadable file counts as success: no error is returned, no request is sent,
    // and the warning replaces the login hint.
    EXPECT_FALSE(web::NewAuthController(out)->Logout());
    EXPECT_FALSE(utils::FileExists(credentialsPath()));
    EXPECT_EQ(service_->requests().size(), before);
    EXPECT_THAT(log.text(),
                HasSubstr("level=warning msg=\"The credentials file " + credentialsPath() + " cannot be read ("));
    EXPECT_THAT(log.text(), HasSubstr(c.why));
    EXPECT_THAT(log.text(), HasSubstr("it is removed without logging out of the web service"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Please make sure you have logged in")));
  }
}

// A credentials file without a usable token has nothing to revoke: logout removes it with a
// warning that says why, and asks no service (not the one the file names, nor the default one).
TEST_F(Login, LogoutRemovesACredentialsFileWithoutAUsableToken) {
  // Two reasons are checked: no token, and a token with control characters such as "\r\n".
  const std::string noToken = "The credentials file " + credentialsPath() + " names no web service token";
  const std::string controlToken =
      "The credentials file " + credentialsPath() + " holds a web service token with control characters";
  const struct {
    const char* what;
    std::string text;  // of the file; "fifo": a FIFO in its place
    std::string why;   // in the warning
  } cases[] = {
      {"empty", "", noToken},
      {"a FIFO in its place", "fifo", noToken},
      {"a server and no token", "global_settings:\n  web_service_url: " + service_->url() + "\n", noToken},
      {"an empty token", "global_settings:\n  web_service_url: " + service_->url() + "\n  web_service_token: \"\"\n",
       noToken},
      {"a token with control characters",
       "global_settings:\n  web_service_url: " + service_->url() + "\n  web_service_token: \"t\\r\\nX-Evil: 1\"\n",
       controlToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(std::filesystem::create_directories(work_.path() + "/work") ||
                std::filesystem::is_directory(work_.path() + "/work"));
    // Each case starts with no file, so mkfifo does not fail with EEXIST on what the previous case
    // left.
    std::filesystem::remove(credentialsPath());
    if (c.text == "fifo") {
      ASSERT_EQ(::mkfifo(credentialsPath().c_str(), 0600), 0) << std::strerror(errno);
    } else {
      testsupport::WriteFile(credentialsPath(), c.text);
    }
    const size_t before = service_->requests().size();
    testsupport::LogCapture log;
    config::RestConfig out;
    out.SettingsPath = cfg_.SettingsPath;
    const utils::Error err = web::NewAuthController(out)->Logout();
    EXPECT_FALSE(err) << err.text();
    // symlink_status looks at the directory entry itself, so the check passes only if the FIFO or
    // file is really gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(credentialsPath())));
    EXPECT_EQ(service_->requests().size(), before);
    EXPECT_THAT(log.text(),
                HasSubstr("level=warning msg=\"" + c.why + "; it is removed without logging out of the web service\""));
    EXPECT_THAT(log.text(), Not(HasSubstr("Logged out successfully")));
    EXPECT_THAT(log.text(), Not(HasSubstr("Please make sure you have logged in")));
  }
}

}  // namespace
