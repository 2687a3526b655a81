// Session reports in process against the HTTPS fake: the logged-in test, create or replace at
// run, the end time at stop, and how the record is filled.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "web/session_report.h"
#include "web_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using web::Json;

// Every test gets its own fake service and work directory. cfg_.Server is cleared, so the reporter
// can only reach a server named in the credentials that logIn writes.
class SessionReport : public webtest::WebServiceTest {
 protected:
  void SetUp() override {
    WebServiceTest::SetUp();
    cfg_.SettingsPath = work_.file("settings.yaml");
    // The settings file points out_directory at work/ under the temporary directory, the same
    // place credentialsPath() points to, so the reporter finds the credentials file that logIn
    // writes.
    testsupport::WriteFile(cfg_.SettingsPath, "global_settings:\n  out_directory: " + work_.path() + "/work\n");
    cfg_.Server.clear();
  }

  // An empty url writes credentials without a server. withDevice=false leaves Device unset, which
  // the device_id test relies on.
  void logIn(const std::string& url, bool withDevice = true) {
    settings::Config creds;
    creds.GlobalSettings.Url = url;
    creds.GlobalSettings.Token = "token-1";
    if (withDevice) creds.GlobalSettings.Device = settings::Device{"dev-guid", "dev-id", "sig"};
    // SavePrivate returns no error on success. A failing ASSERT here only leaves this helper, not
    // the calling test.
    ASSERT_FALSE(creds.SavePrivate(credentialsPath()));
  }

  std::unique_ptr<web::SessionReporter> reporter() {
    auto r = std::make_unique<web::SessionReporter>(cfg_);
    // The real inventory is replaced by a fixed tree, so the posted body can be checked down to
    // nodes.admin.Host.Hostname == "box".
    r->inventory = [] { return Json{{"nodes", {{"admin", {{"Host", {{"Hostname", "box"}}}}}}}}; };
    return r;
  }
};

// With no credentials file, and with one that has no server, the reporter returns no error, sends
// no request and logs nothing. A file that fails to parse (the unclosed "[") is instead reported
// as an error.
TEST_F(SessionReport, NotLoggedInReportsNothing) {
  testsupport::LogCapture log;
  EXPECT_FALSE(reporter()->PostSessionData("s1", {}, "{}"));
  logIn("");  // a file without a server
  EXPECT_FALSE(reporter()->PostSessionData("s1", {}, "{}"));
  EXPECT_FALSE(reporter()->UpdateSessionEnd("s1"));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Reporting session")));

  testsupport::WriteFile(credentialsPath(), "global_settings: [\n");
  EXPECT_TRUE(reporter()->PostSessionData("s1", {}, "{}")) << "a credentials file that cannot be loaded";
}

// Each post first looks the id up with GET. Not found leads to POST, and found leads to PUT of the
// whole record.
TEST_F(SessionReport, NewSessionIsCreatedAReusedOneReplaced) {
  logIn(service_->url());
  const std::string a = work_.file("a.yaml"), b = work_.file("b.yaml");
  testsupport::WriteFile(b, "knobs:\n  x: 1\n");
  testsupport::LogCapture log;
  const web::Time before = web::Time::Now();
  // a.yaml is never written and b.yaml is listed twice. The definition comes from the first
  // readable file. Attachments are keyed by path, so the repeated b yields a single entry.
  ASSERT_FALSE(reporter()->PostSessionData("s1", {a, b, b}, R"({"engine":"e","n":1})"));
  EXPECT_THAT(service_->calls(), ElementsAre("GET /api/slm/sessions/s1", "POST /api/slm/sessions/"));
  // The captured log holds the session id and URL inside escaped quotes, as \"s1\".
  EXPECT_THAT(log.text(), HasSubstr("Reporting session \\\"s1\\\" to web service \\\"" + service_->url() + "\\\""));

  const fakes::RecordedRequest post = service_->requests().back();
  EXPECT_EQ(post.header("Authorization"), "Bearer token-1");
  Json sent = Json::parse(post.body);
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so this check also relies on Json keeping the
  // order in which fields were parsed.
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("guid", "definition", "metadata", "inventory", "attachments", "starts_at", "ends_at",
                                "device_id"));
  EXPECT_EQ(sent["guid"], "s1");
  EXPECT_EQ(sent["definition"], "knobs:\n  x: 1\n") << "the first readable knobs file";
  EXPECT_EQ(sent["attachments"], (Json{{b, "knobs:\n  x: 1\n"}}));
  EXPECT_EQ(sent["metadata"], (Json{{"engine", "e"}, {"n", 1}}));
  EXPECT_EQ(sent["inventory"]["nodes"]["admin"]["Host"]["Hostname"], "box");
  // While a session runs, ends_at holds the zero time. UpdateSessionEnd later replaces it.
  EXPECT_EQ(sent["ends_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(sent["device_id"], "dev-guid");
  web::Time startsAt;
  std::string why;
  ASSERT_TRUE(web::Time::Parse(sent["starts_at"], startsAt, why)) << why;
  // starts_at is compared only in whole seconds against a time taken just before the call.
  EXPECT_GE(startsAt.unix, before.unix);

  // The same id again: replaced with a fresh start time.
  ASSERT_FALSE(reporter()->PostSessionData("s1", {}, "{}"));
  EXPECT_THAT(service_->calls(), ElementsAre("GET /api/slm/sessions/s1", "POST /api/slm/sessions/",
                                             "GET /api/slm/sessions/s1", "PUT /api/slm/sessions/s1/"));
  Json replaced = service_->session("s1");
  // The replacement carries only the second call's empty file list and {} metadata. Nothing is
  // merged from the first record.
  EXPECT_EQ(replaced["definition"], "");
  EXPECT_EQ(replaced["attachments"], Json::object());
  EXPECT_EQ(replaced["ends_at"], "0001-01-01T00:00:00Z");
}

TEST_F(SessionReport, FailuresOfTheReport) {
  logIn(service_->url());
  // A 500 on the lookup GET ends the call before any POST. The status line becomes the returned
  // error text.
  service_->answer_next("GET", "/api/slm/sessions/", {500, "text/plain", "", {}});
  EXPECT_EQ(reporter()->PostSessionData("s1", {}, "{}").text(), "reading response failed: 500 Internal Server Error");
  // Here the lookup succeeds with "not found", and the POST itself is answered with 400.
  service_->answer_next("POST", "/api/slm/sessions/", {400, "text/plain", "", {}});
  EXPECT_EQ(reporter()->PostSessionData("s1", {}, "{}").text(), "reading response failed: 400 Bad Request");
  service_->answer_next("GET", "/api/slm/sessions/", {401, "text/plain", "", {}});
  EXPECT_EQ(reporter()->UpdateSessionEnd("s1").text(), "reading response failed: 401 Unauthorized");
}

TEST_F(SessionReport, EndTimeWrittenBackWithTheWholeRecord) {
  logIn(service_->url());
  testsupport::LogCapture log;
  // An unknown id gives an error and one log line, and no PATCH follows.
  EXPECT_EQ(reporter()->UpdateSessionEnd("nope").text(), "reading response failed: page not found");
  EXPECT_THAT(log.text(), HasSubstr("Session nope was not found"));

  // The stored record has unsorted metadata keys and a start time with fractional seconds and an
  // offset. The PATCH must send all of these back as they came, with only ends_at changed.
  const Json record = Json::parse(R"({"guid":"s2","definition":"d","metadata":{"z":1,"a":2},"inventory":{"n":[1]},)"
                                  R"("attachments":{"k.yaml":"t"},"starts_at":"2024-05-01T12:00:00.5+02:00",)"
                                  R"("ends_at":"0001-01-01T00:00:00Z","device_id":"dev"})");
  service_->put_session(record);
  ASSERT_FALSE(reporter()->UpdateSessionEnd("s2"));
  const fakes::RecordedRequest patch = service_->requests().back();
  EXPECT_EQ(patch.method + " " + patch.target, "PATCH /api/slm/sessions/s2/");
  Json sent = Json::parse(patch.body);
  Json expected = record;
  expected["ends_at"] = sent["ends_at"];
  EXPECT_EQ(sent, expected) << "only the end time changes";
  // This proves the end time was actually set, not just copied from the stored zero time.
  EXPECT_NE(sent["ends_at"], "0001-01-01T00:00:00Z");
}

TEST_F(SessionReport, WithoutDeviceIdentityTheDeviceIdIsEmpty) {
  logIn(service_->url(), /*withDevice=*/false);
  ASSERT_FALSE(reporter()->PostSessionData("s3", {}, "{}"));
  // device_id is still sent, as an empty string, when the credentials have no device.
  EXPECT_EQ(service_->session("s3")["device_id"], "");
}

TEST(SessionReportParts, KnobsFiles) {
  testsupport::TempDir dir;
  const std::string empty = dir.file("empty.yaml"), text = dir.file("t.yaml"), binary = dir.file("bin.yaml");
  testsupport::WriteFile(empty, "");
  testsupport::WriteFile(text, "a: 1\n");
  testsupport::WriteFile(binary, std::string("bad \xff\xfe bytes"));
  const std::string missing = dir.file("missing.yaml");
  const std::string directory = dir.path();

  // Missing files and directories are skipped. The empty file counts as readable, so the second
  // case yields "" even though t.yaml follows it.
  EXPECT_EQ(web::SessionReporter::prepareDefinition({missing, directory, text, empty}), "a: 1\n");
  EXPECT_EQ(web::SessionReporter::prepareDefinition({missing, empty, text}), "") << "an empty readable file counts";
  EXPECT_EQ(web::SessionReporter::prepareDefinition({missing}), "");
  EXPECT_EQ(web::SessionReporter::prepareAttachments({missing, text, directory, empty}),
            (Json{{text, "a: 1\n"}, {empty, ""}}));
  EXPECT_EQ(web::SessionReporter::prepareAttachments({}), Json::object());

  // Bytes that are not UTF-8 are sent replaced.
  web::SlmSession s;
  // When dumped, each of the two invalid bytes becomes U+FFFD (EF BF BD). ParseJson returns no
  // error on success.
  s.Definition = web::SessionReporter::prepareDefinition({binary});
  s.Attachments = web::SessionReporter::prepareAttachments({binary});
  Json sent;
  ASSERT_FALSE(web::ParseJson(web::Dump(web::ToJson(s)), sent));
  EXPECT_EQ(sent["definition"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

// Only a JSON object is kept as metadata. Arrays, strings, invalid text and empty text give null
// and log exactly one line.
TEST(SessionReportParts, Metadata) {
  const struct {
    std::string report;
    std::string expected;  // dumped; "null" with one error line
  } cases[] = {
      {R"({"engine":"e","list":[1,2]})", R"({"engine":"e","list":[1,2]})"},
      {"{}", "{}"},
      {"[1,2]", "null"},
      {"\"text\"", "null"},
      {"not json", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    EXPECT_EQ(web::Dump(web::SessionReporter::prepareMetadata(c.report)), c.expected) << c.report;
    const std::string text = log.text();
    // Log entries are counted by newline, so every logged line must end with '\n'.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, c.expected == "null" ? 1u : 0u) << text;
  }
}

}  // namespace
