// The HTTP(S) helper of the monitoring-service plug-ins.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http_client.h"
#include "common/request_deadline.h"
#include "flood_service.h"
#include "http_fake.h"
#include "stalling_service.h"
#include "support/engine_fixture.h"
#include "test_ca.h"

namespace {

// Pins the percent-encoding of query values and which bytes count as control characters in header
// values.
TEST(HttpClient, QueryValueEncodingAndHeaderCheck) {
  EXPECT_EQ(encode_query_value("aZ09-_.~"), "aZ09-_.~");
  // Only letters, digits and -_.~ pass unchanged; every other byte becomes % and two uppercase hex
  // digits.
  EXPECT_EQ(encode_query_value("a b&c=d#e%f+g/h?i{j}:"), "a%20b%26c%3Dd%23e%25f%2Bg%2Fh%3Fi%7Bj%7D%3A");
  // Bytes at or above 0x80 are encoded one at a time, like the newline.
  EXPECT_EQ(encode_query_value("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(encode_query_value(""), "");
  EXPECT_FALSE(has_control_characters("plain key-123 with blanks"));
  // Bytes at or above 0x80 are not control characters.
  EXPECT_FALSE(has_control_characters("\xc3\xa9"));
  EXPECT_TRUE(has_control_characters("a\rb"));
  EXPECT_TRUE(has_control_characters("a\nb"));
  // The length is given so that the string holds the NUL and the b after it.
  EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
  // DEL counts as a control character, and so does the tab on the next line.
  EXPECT_TRUE(has_control_characters("a\x7f"));
  EXPECT_TRUE(has_control_characters("\t"));
}

class HttpsGet : public ::testing::Test {
 protected:
  // Each test trusts the test authority through SSL_CERT_FILE; TearDown unsets it again so that no
  // later test inherits it.
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca_.cert_path().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  fakes::CertificateAuthority ca_;
};

TEST_F(HttpsGet, ReturnsStatusAndBodyAndSendsTheHeaders) {
  auto certificate = ca_.issue_server({"localhost"});
  fakes::FakeService service(&certificate);
  service.push_reply({404, "text/plain", "gone", std::chrono::milliseconds(0)});
  auto reply = https_get("localhost", service.port(), "/a?b=c%26d", {{"X-One", "1"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "gone");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a?b=c%26d");
  EXPECT_EQ(requests[0].header("X-One"), "1");
}

TEST_F(HttpsGet, ABodyOverTheLimitIsNoReply) {
  auto certificate = ca_.issue_server({"localhost"});
  fakes::FakeService service(&certificate);
  service.set_default_reply({200, "application/json", std::string(4096, 'x'), std::chrono::milliseconds(0)});
  // A 4096-byte body over a limit of 1000 gives no reply; the same body with a limit of exactly
  // 4096 is accepted, so a body equal to the limit passes.
  EXPECT_FALSE(https_get("localhost", service.port(), "/", {}, 1000).has_value());
  auto reply = https_get("localhost", service.port(), "/", {}, 4096);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body.size(), 4096u);
}

// The bytes of a reply besides its body are bounded as the body is: a head of endless header
// lines is no reply, even a complete one; a body many times that bound is read as usual, over
// HTTPS as well (where the TLS records count besides the body).
TEST_F(HttpsGet, TheBytesBesidesTheBodyAreBounded) {
  auto certificate = ca_.issue_server({"localhost"});
  // Four times the overhead bound, to show that this bound does not cap the body.
  const std::string big_body(4 * kMaxReplyOverhead, 'b');
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    fakes::FakeService service(tls ? &certificate : nullptr);
    service.set_default_reply({200, "text/plain", big_body, std::chrono::milliseconds(0)});
    std::optional<HttpReply> reply;
    if (tls) {
      reply = https_get("localhost", service.port(), "/", {});
    } else {
      // Plain HTTP goes through a caller's httplib client rather than a host and port.
      httplib::Client client("127.0.0.1", service.port());
      reply = http_get(client, "/", {});
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body.size(), big_body.size());
  }

  // 7 bytes of "X-Pad: ", 57 of padding and the CRLF make 66.
  const std::string line = "X-Pad: " + std::string(57, 'p') + "\r\n";  // 66 bytes
  struct Case {
    const char* name;
    size_t lines;
    bool reply;
  } cases[] = {
      {"64 KiB of header lines", (64u << 10) / 66, true},
      {"header lines over the bound", kMaxReplyOverhead / 66 + 1, false},
      {"header lines four times the bound", 4 * kMaxReplyOverhead / 66, false},
  };
  // 64 KiB is 992 whole lines, about 65 KB of head, and is accepted; one line past
  // kMaxReplyOverhead / 66 is refused even though the reply after it is complete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FloodService flood("HTTP/1.1 200 OK\r\n", line, c.lines, "Content-Length: 2\r\n\r\n{}");
    httplib::Client client("127.0.0.1", flood.port());
    auto reply = http_get(client, "/", {});
    EXPECT_EQ(reply.has_value(), c.reply);
    if (reply) {
      EXPECT_EQ(reply->body, "{}");
    }
  }
}

TEST_F(HttpsGet, CertificateFoundByIpAddressAlone) {
  // The certificate names only the address, so the same service fails under the name localhost.
  auto certificate = ca_.issue_server({}, {"127.0.0.1"});
  fakes::FakeService service(&certificate);
  service.set_default_reply({200, "text/plain", "ok", std::chrono::milliseconds(0)});
  EXPECT_TRUE(https_get("127.0.0.1", service.port(), "/", {}).has_value());
  EXPECT_FALSE(https_get("localhost", service.port(), "/", {}).has_value());  // the name is not in it
}

// Every request has one overall deadline from connect to the last byte: a service that
// never finishes the TLS handshake, or trickles its reply, is given up when it passes.
class HttpDeadline : public testsupport::EngineFixture {
 protected:
  static constexpr std::chrono::milliseconds kShort{300};
  // Generous: without the deadline these requests would take 300 s or never end.
  static constexpr std::chrono::seconds kBound{15};
};

TEST_F(HttpDeadline, EndsARequestThatNeverCompletes) {
  using Mode = fakes::StallingService::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool tls;
  } cases[] = {
      {"TLS handshake never answered", Mode::kSilent, true},
      {"reply trickled a byte at a time", Mode::kTrickle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_control::clear_captured_logs();
    fakes::StallingService service(c.mode);
    auto start = std::chrono::steady_clock::now();
    std::optional<HttpReply> reply;
    if (c.tls) {
      // The body limit stays at its usual value; only the deadline is shortened.
      reply = https_get("127.0.0.1", service.port(), "/q", {}, kMaxReplyBody, kShort);
    } else {
      httplib::Client client("127.0.0.1", service.port());
      reply = http_get(client, "/q", {}, kMaxReplyBody, kShort);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.has_value());
    // Together with the next check: the request waits out the whole deadline, neither failing
    // early nor running on to kBound.
    EXPECT_GE(elapsed, kShort);
    EXPECT_LT(elapsed, kBound);
    // Logs are cleared at the top of each case, so exactly one such message is expected per case.
    EXPECT_EQ(count_logged(3, "HTTP GET /q: no complete reply within 300 ms, taken as unreachable"), 1);
  }
}

TEST_F(HttpDeadline, AKeptClientServesAgainAfterItsRequestExpired) {
  fakes::StallingService stalling(fakes::StallingService::Mode::kTrickle);
  httplib::Client client("127.0.0.1", stalling.port());
  EXPECT_FALSE(http_get(client, "/", {}, kMaxReplyBody, kShort).has_value());
  EXPECT_FALSE(http_get(client, "/", {}, kMaxReplyBody, kShort).has_value());
  // Each expired request leaves its connection behind, so the second one opens a new connection.
  EXPECT_EQ(stalling.connections(), 2);

  engine_control::clear_captured_logs();
  fakes::FakeService service;
  service.set_default_reply({200, "application/json", "{}", std::chrono::milliseconds(0)});
  httplib::Client good("127.0.0.1", service.port());
  for (int i = 0; i < 3; ++i) {
    // Three requests in a row on one client, each under the short deadline, all succeed and log
    // nothing.
    auto reply = http_get(good, "/", {}, kMaxReplyBody, kShort);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "{}");
    EXPECT_EQ(reply->content_type, "application/json");
  }
  EXPECT_TRUE(logs().empty());
}

TEST(RequestDeadlineWatch, ShutsTheWatchedSocketDownOnlyWhenTheTimePasses) {
  for (bool expire : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
      RequestDeadline deadline(expire ? std::chrono::milliseconds(20) : std::chrono::milliseconds(60000));
      deadline.watch_socket(pair[0]);
      if (expire) {
        char byte;
        // Blocks until the deadline shuts the socket down through its duplicate; recv then returns
        // 0 on the original descriptor.
        EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 0);  // woken by the shutdown
        EXPECT_TRUE(deadline.expired());
      } else {
        // The 60-second deadline is still running when the scope ends, and destroying it must not
        // shut the socket down.
        EXPECT_FALSE(deadline.expired());
      }
    }
    // The descriptor itself stays open: the watch closes only its duplicate.
    EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
