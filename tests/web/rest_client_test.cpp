// The REST client against HTTPS fakes on loopback: headers, statuses, certificate checks, the
// device list's first page, ids in paths, time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flood_service.h"
#include "http_fake.h"
#include "stalling_service.h"
#include "support/allocation_meter.h"
#include "support/log_capture.h"
#include "web/request_deadline.h"
#include "web/rest_client.h"
#include "web_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webtest::WebServiceTest;

class RestClientTest : public WebServiceTest {
 protected:
  // A plain scripted service with the trusted loopback certificate.
  std::unique_ptr<fakes::FakeService> scripted() {
    auto s = std::make_unique<fakes::FakeService>(&webtest::LoopbackCertificate());
    cfg_.Server = "https://127.0.0.1:" + std::to_string(s->port());
    return s;
  }
};

TEST_F(RestClientTest, HeadersOnEveryRequest) {
  auto s = scripted();
  s->set_default_reply({200, "application/json", "[]", {}});
  web::RestClient client(cfg_);
  ASSERT_FALSE(client.GetSlmSessionList().err);
  cfg_.AuthToken = "tok-123";
  ASSERT_FALSE(client.GetSlmSessionList().err);

  std::vector<fakes::RecordedRequest> got = s->requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/slm/sessions/");
    EXPECT_EQ(r.header("Content-Type"), "application/json") << "also without a body";
  }
  EXPECT_FALSE(got[0].has_header("Authorization"));
  EXPECT_EQ(got[1].header("Authorization"), "Bearer tok-123");
}

TEST_F(RestClientTest, StatusesAndTheirErrors) {
  auto s = scripted();
  const struct {
    fakes::FakeReply reply;
    std::string error;  // empty: success
  } cases[] = {
      {{200, "application/json", "", {}}, ""},
      {{201, "application/json", "{}", {}}, ""},
      {{204, "application/json", "", {}}, "reading response failed: 204 No Content"},
      {{404, "application/json", "{}", {}}, "reading response failed: page not found"},
      {{401, "application/json", "{}", {}}, "reading response failed: 401 Unauthorized"},
      {{500, "text/plain", "boom", {}}, "reading response failed: 500 Internal Server Error"},
      {{302, "text/plain", "", {}}, "reading response failed: 302 Found"},
  };
  web::RestClient client(cfg_);
  for (const auto& c : cases) {
    s->push_reply(c.reply);
    web::SlmSession session;
    session.Guid = "g";
    utils::Error err = client.PostSlmSession(session);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.reply.status;
    EXPECT_EQ(web::IsNotFound(err), c.reply.status == 404);
  }
}

TEST_F(RestClientTest, CertificatesAreChecked) {
  fakes::CertificateAuthority other("Unknown CA");
  const fakes::ServerCertificate untrusted = other.issue_server({"localhost"}, {"127.0.0.1"});
  const fakes::ServerCertificate otherHost = webtest::TrustedCA().issue_server({"elsewhere.example"});
  const struct {
    const fakes::ServerCertificate* cert;
    std::string error;
  } cases[] = {
      {&untrusted, "is not trusted: unable to get local issuer certificate"},
      {&otherHost, "x509: the certificate is not valid for 127.0.0.1"},
      {nullptr, "TLS handshake with 127.0.0.1 failed"},  // plain HTTP
  };
  for (const auto& c : cases) {
    fakes::FakeService s(c.cert);
    s.set_default_reply({200, "application/json", R"({"key":"t"})", {}});
    cfg_.Server = "https://127.0.0.1:" + std::to_string(s.port());
    cfg_.Credentials = {"secret", "user@example.com"};
    web::RestClient client(cfg_);
    web::Result<std::string> r = client.LoginRequest();
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err.text(), HasSubstr("Post \"" + cfg_.Server + "/api/accounts/login/\": "));
    EXPECT_THAT(r.err.text(), HasSubstr(c.error));
    EXPECT_TRUE(s.requests().empty()) << "nothing is sent: " << c.error;
  }
}

TEST_F(RestClientTest, TransportFailures) {
  cfg_.Server = "https://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
  web::RestClient client(cfg_);
  EXPECT_THAT(client.LogoutRequest().text(), HasSubstr("cannot connect to 127.0.0.1:"));

  auto s = scripted();
  s->set_default_reply({200, "application/json", "[]", std::chrono::milliseconds(2500)});
  web::RestClient quick(cfg_, std::chrono::seconds(1));
  utils::Error err = quick.GetSlmSessionList().err;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("Get \"" + cfg_.Server + "/api/slm/sessions/\": "));

  cfg_.Server = "http://127.0.0.1:1";
  testsupport::LogCapture log;
  EXPECT_EQ(client.LogoutRequest().text(),
            "\"http://127.0.0.1:1/api/accounts/logout/\": the web service is reached "
            "over https only");
  EXPECT_THAT(log.text(), HasSubstr("Request failed with error:"));
}

// The time-out bounds the whole request, also while the status line and headers trickle in a
// byte at a time (each byte well within the time-out of a single read), and while the body
// does after a prompt head: the error names the time-out, unless the head brought a refusal,
// which is the cause whatever became of the body.
TEST_F(RestClientTest, TheTimeOutBoundsTheWholeRequest) {
  using Mode = fakes::StallingService::Mode;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  const std::string longHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  const std::string refusal =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  const std::string longBody = "[" + std::string(98, ' ') + "]";
  // Larger than what the socket buffers of both ends take in while nobody reads.
  web::SlmSession large;
  large.Guid = "g";
  large.Definition.assign(16u << 20, 'k');
  const std::chrono::seconds brief(1);
  // Long enough for the prompt head to come in time on a loaded machine; the body trickles for 5 s.
  const std::chrono::seconds ample(2);
  const struct {
    const char* what;
    Mode mode;
    const web::SlmSession* body;  // a POST of it, else a GET
    std::string reply;
    size_t prompt;  // bytes of the reply sent at once
    std::chrono::seconds timeout;
    std::string error;  // "": no complete answer within the time-out
  } cases[] = {
      {"a complete reply trickled over seconds", Mode::kTrickle, nullptr, reply, 0, brief, ""},
      {"a prompt head, then a body trickled over seconds", Mode::kTrickle, nullptr, longHead + longBody,
       longHead.size(), brief, ""},
      {"a prompt refusal, then a body trickled over seconds", Mode::kTrickle, nullptr, refusal + longBody,
       refusal.size(), ample, "reading response failed: 401 Unauthorized"},
      {"no reply after the handshake", Mode::kSilent, nullptr, reply, 0, brief, ""},
      {"a large request that the service does not read", Mode::kDeaf, &large, reply, 0, brief, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::StallingService s(c.mode, std::chrono::milliseconds(50), &webtest::LoopbackCertificate(), c.reply, c.prompt);
    cfg_.Server = "https://127.0.0.1:" + std::to_string(s.port());
    web::RestClient client(cfg_, c.timeout);
    testsupport::LogCapture log;
    const utils::Error err = c.body != nullptr ? client.PostSlmSession(*c.body) : client.GetSlmSessionList().err;
    const std::string late = "no complete answer within " + std::to_string(c.timeout.count()) + " s";
    if (c.error.empty()) {
      EXPECT_EQ(err.text(), std::string(c.body != nullptr ? "Post" : "Get") + " \"" + cfg_.Server +
                                "/api/slm/sessions/\": " + late);
    } else {
      EXPECT_EQ(err.text(), c.error);
      EXPECT_THAT(log.text(), HasSubstr("Failed to read response body:" + late));
    }
  }
}

// An answer far larger than any real one besides its body costs a request no more memory than
// the bounds on an answer allow: endless header lines, or one endless header line, end the
// request at the bound on the bytes besides the body, with an error that says so; framing over
// the bound met while the body is read ends it like a body over its bound. The peak is printed
// for the record.
TEST_F(RestClientTest, AFloodedAnswerCostsBoundedMemory) {
  const std::string complete = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  const std::string beyond = "the answer holds more than 524288 bytes besides its body";
  const struct {
    const char* what;
    std::string head, piece;
    size_t count;
    std::string tail;
    std::string error;   // after the request's name and URL
    std::string logged;  // "": no such line
  } cases[] = {
      {"128 MiB of header lines of 1 KiB", "HTTP/1.1 200 OK\r\n", "X-Flood: " + std::string(1013, 'x') + "\r\n",
       128u << 10, complete, ": " + beyond, ""},
      {"one header line of 64 MiB", "HTTP/1.1 200 OK\r\nX-Flood: ", "x", 64u << 20, "\r\n" + complete, ": " + beyond,
       ""},
      // 5 bytes of framing for each byte of the body; 24 MiB in all, so that the socket buffers
      // of both ends, which may grow to megabytes, cannot take in the rest once the bound is met.
      {"a body of one-byte chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\n[\r\n", 4u << 20,
       "0\r\n\r\n", "reading response failed: 200 OK", "Failed to read response body:" + beyond},
  };
  // Without the bound the head takes hundreds of megabytes; with it a few.
  constexpr size_t kBound = 48u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FloodService flood(c.head, c.piece, c.count, c.tail, &webtest::LoopbackCertificate());
    cfg_.Server = "https://127.0.0.1:" + std::to_string(flood.port());
    const std::string url = cfg_.Server + "/api/slm/sessions/";
    web::RestClient client(cfg_);
    testsupport::LogCapture log;
    testsupport::AllocationMeter meter;
    const utils::Error err = client.GetSlmSessionList().err;
    const size_t peak = meter.peak_bytes();
    std::printf("[ measured ] %s: %zu bytes held at the peak of one request\n", c.what, peak);
    EXPECT_LT(peak, kBound);
    if (c.error.rfind(": ", 0) == 0) {
      EXPECT_EQ(err.text(), "Get \"" + url + "\"" + c.error);
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
    EXPECT_LT(flood.bytes_sent(), flood.reply_size()) << "the answer was read to its end";
  }
}

// A request stuck in sending, because the service stops reading it, ends at the deadline too:
// a blocked send wakes with EPIPE (here a send that would otherwise wait 20 s, then EAGAIN).
TEST(RequestDeadline, ASendThatThePeerDoesNotReadEndsAtTheDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // never reads
  ASSERT_GE(peer, 0);
  const timeval wait{20, 0};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);

  int error = 0;
  {
    web::RequestDeadline deadline(std::chrono::milliseconds(200));
    deadline.WatchSocket(client);
    const std::string chunk(1u << 20, 'x');
    while (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    error = errno;
    EXPECT_TRUE(deadline.Expired());
  }
  EXPECT_EQ(error, EPIPE) << std::strerror(error);
  ::close(peer);
  ::close(client);
  ::close(listener);
}

// A trust file named by SSL_CERT_FILE that gives no certificate is named in the error. What is
// no regular file of a sane size (a FIFO, a device, a directory) never reaches the TLS library,
// whose open of a FIFO waited for a writer for good.
TEST_F(RestClientTest, AnUnusableTrustFileIsNamed) {
  auto s = scripted();
  s->set_default_reply({200, "application/json", "[]", {}});
  struct RestoreTrust {
    ~RestoreTrust() { setenv("SSL_CERT_FILE", webtest::TrustedCA().cert_path().c_str(), 1); }
  } restore;
  const std::string notPem = work_.file("not.pem");
  testsupport::WriteFile(notPem, "just text\n");
  const std::string fifo = work_.file("trust.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Sparse: larger than the bound without taking the room.
  const std::string huge = work_.file("huge.pem");
  testsupport::WriteFile(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(web::kMaxTrustFile) + 1), 0) << std::strerror(errno);
  const struct {
    std::string file, why;
  } cases[] = {
      {work_.file("missing.pem"), "cannot be read: no such file or directory"},
      {notPem, "holds no PEM certificate"},
      {work_.path(), "is no regular file"},
      {fifo, "is no regular file"},
      {"/dev/zero", "is no regular file"},
      {huge, "is larger than " + std::to_string(web::kMaxTrustFile) + " bytes"},
  };
  web::RestClient client(cfg_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    // Should the request open the FIFO, a writer comes after a generous bound, so that the
    // fault shows as a failure rather than as a test that never ends.
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> unblocked{false};
    std::thread writer([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (c.file != fifo || wake.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
      while (!done) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          unblocked = true;
        }
        wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
      }
    });
    const utils::Error err = client.GetSlmSessionList().err;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    wake.notify_all();
    writer.join();
    EXPECT_FALSE(unblocked) << "the request waited in the open of the FIFO";
    EXPECT_EQ(err.text(), "Get \"" + cfg_.Server +
                              "/api/slm/sessions/\": x509: the certificate of 127.0.0.1 is not trusted: " +
                              "SSL_CERT_FILE names \"" + c.file + "\", which " + c.why);
  }
  EXPECT_TRUE(s->requests().empty());
}

TEST_F(RestClientTest, LoginAnswers) {
  auto s = scripted();
  cfg_.Credentials = {"secret", "user@example.com"};
  web::RestClient client(cfg_);
  const struct {
    fakes::FakeReply reply;
    std::string token, error;
  } cases[] = {
      {{200, "application/json", R"({"key":"abc"})", {}}, "abc", ""},
      {{200, "application/json", R"({"Key":"ABC"})", {}}, "ABC", ""},
      {{200, "application/json", R"({"detail":"ok"})", {}}, "", "the login answer holds no token"},
      {{200, "application/json", R"({"key":"a\r\nX-Evil: 1"})", {}},
       "",
       "the login answer's token holds control characters"},
      {{400, "application/json", R"({"non_field_errors":["no"]})", {}}, "", "reading response failed: 400 Bad Request"},
  };
  for (const auto& c : cases) {
    s->push_reply(c.reply);
    testsupport::LogCapture log;
    web::Result<std::string> r = client.LoginRequest();
    EXPECT_EQ(r.value, c.token);
    EXPECT_EQ(r.err ? r.err.text() : "", c.error);
    if (!c.error.empty()) {
      EXPECT_THAT(log.text(), HasSubstr("Login request failed with error:" + c.error));
    }
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("secret")));
  }
  const fakes::RecordedRequest first = s->requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/accounts/login/");
  EXPECT_EQ(first.body, R"({"password":"secret","email":"user@example.com"})");
}

TEST_F(RestClientTest, OnlyTheFirstPageOfTheDeviceList) {
  for (int i = 1; i <= 5; ++i) {
    service_->add_device("g" + std::to_string(i), "d" + std::to_string(i), "sig" + std::to_string(i));
  }
  service_->set_page_size(2);
  cfg_.AuthToken = "token-1";
  web::RestClient client(cfg_);
  web::Result<std::map<std::string, settings::Device>> devices = client.GetDevices();
  ASSERT_FALSE(devices.err) << devices.err.text();
  ASSERT_EQ(devices.value.size(), 2u);
  EXPECT_EQ(devices.value["sig2"], (settings::Device{"g2", "d2", "sig2"}));
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].target, "/api/slm/devices");
  EXPECT_EQ(service_->requests()[0].header("Authorization"), "Bearer token-1");
}

// Whatever "next" names, the first page is the answer and no other request is made.
TEST_F(RestClientTest, TheDeviceListsNextIsNotFollowed) {
  auto s = scripted();
  cfg_.AuthToken = "t";
  web::RestClient client(cfg_);
  const std::string self = cfg_.Server + "/api/slm/devices";
  const std::string nexts[] = {
      "\"" + self + "?page=2\"",              // a page the service does not have
      "\"https://elsewhere.example/steal\"",  // another host
      "\"" + self + "\"",                     // the page itself, without end
      "\"/api/slm/devices?page=2\"",          // relative
      "null",
  };
  for (const std::string& next : nexts) {
    SCOPED_TRACE(next);
    s->push_reply({200,
                   "application/json",
                   R"({"count":9,"next":)" + next +
                       R"(,"results":[{"guid":"g1","device_id":"d1","signature":"s1"},)"
                       R"({"guid":"g2","device_id":"d2","signature":"s1"}]})",
                   {}});
    const size_t before = s->requests().size();
    web::Result<std::map<std::string, settings::Device>> devices = client.GetDevices();
    ASSERT_FALSE(devices.err) << devices.err.text();
    EXPECT_EQ(devices.value, (std::map<std::string, settings::Device>{{"s1", {"g2", "d2", "s1"}}}));
    EXPECT_EQ(s->requests().size(), before + 1);
  }
}

TEST_F(RestClientTest, TokenStaysWithTheWebService) {
  fakes::FakeService elsewhere(&webtest::LoopbackCertificate());
  elsewhere.set_default_reply({200, "application/json", R"({"guid":"p"})", {}});
  cfg_.AuthToken = "token-1";
  web::RestClient client(cfg_);
  web::Result<config::ProjectData> p =
      client.GetProjectData("https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/project");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.value.Guid, "p");
  EXPECT_FALSE(elsewhere.requests().front().has_header("Authorization"));
}

TEST_F(RestClientTest, EndpointsAndIdsInPaths) {
  auto s = scripted();
  cfg_.AuthToken = "t";
  s->set_default_reply({200, "application/json", "{}", {}});
  web::RestClient client(cfg_);
  web::SlmSession session;
  session.Guid = "../accounts/logout";
  client.GetSlmSessionById("a/b c");
  client.PutSlmSession(session);
  client.PatchSlmSession(session);
  client.DeleteSlmSession(session);
  client.VersionRequest("runtime");
  client.GetActiveProject("p 1");
  client.PostDeviceId("sig", {"m", "i", "h"});
  cfg_.ProjectData = {"pg", "name", "desc"};
  client.CreateProjectRequest();
  std::vector<std::string> calls;
  for (const auto& r : s->requests()) calls.push_back(r.method + " " + r.target);
  EXPECT_THAT(
      calls,
      ElementsAre("GET /api/slm/sessions/a%2Fb%20c", "PUT /api/slm/sessions/..%2Faccounts%2Flogout/",
                  "PATCH /api/slm/sessions/..%2Faccounts%2Flogout/", "DELETE /api/slm/sessions/..%2Faccounts%2Flogout/",
                  "GET /api/system/knarvel-version/runtime/", "GET /api/projects/p%201/experiment-definitions/active/",
                  "POST /api/slm/devices/", "POST /api/projects/"));
  EXPECT_EQ(s->requests().back().body, R"({"guid":"pg","name":"name","description":"desc"})");
}

TEST_F(RestClientTest, DownloadFile) {
  auto s = scripted();
  s->push_reply({200, "text/plain", "line 1\r\nline 2\r\n", {}});
  web::RestClient client(cfg_);
  EXPECT_FALSE(client.DownloadFile("", work_.path(), "none", 0600));
  EXPECT_TRUE(s->requests().empty());
  ASSERT_FALSE(client.DownloadFile(cfg_.Server + "/files/w.sh", work_.path(), "w.sh", 0750));
  EXPECT_EQ(testsupport::ReadFile(work_.file("w.sh")), "line 1\nline 2\n");
}

}  // namespace
