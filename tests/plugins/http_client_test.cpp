// The HTTPS helper of the monitoring-service plug-ins.
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "http_fake.h"
#include "test_ca.h"

namespace {

TEST(HttpClient, QueryValueEncodingAndHeaderCheck) {
  EXPECT_EQ(encode_query_value("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(encode_query_value("a b&c=d#e%f+g/h?i{j}:"), "a%20b%26c%3Dd%23e%25f%2Bg%2Fh%3Fi%7Bj%7D%3A");
  EXPECT_EQ(encode_query_value("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(encode_query_value(""), "");
  EXPECT_FALSE(has_control_characters("plain key-123 with blanks"));
  EXPECT_FALSE(has_control_characters("\xc3\xa9"));
  EXPECT_TRUE(has_control_characters("a\rb"));
  EXPECT_TRUE(has_control_characters("a\nb"));
  EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_characters("a\x7f"));
  EXPECT_TRUE(has_control_characters("\t"));
}

class HttpsGet : public ::testing::Test {
 protected:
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
  EXPECT_FALSE(https_get("localhost", service.port(), "/", {}, 1000).has_value());
  auto reply = https_get("localhost", service.port(), "/", {}, 4096);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body.size(), 4096u);
}

TEST_F(HttpsGet, CertificateFoundByIpAddressAlone) {
  auto certificate = ca_.issue_server({}, {"127.0.0.1"});
  fakes::FakeService service(&certificate);
  service.set_default_reply({200, "text/plain", "ok", std::chrono::milliseconds(0)});
  EXPECT_TRUE(https_get("127.0.0.1", service.port(), "/", {}).has_value());
  EXPECT_FALSE(https_get("localhost", service.port(), "/", {}).has_value());  // the name is not in it
}

}  // namespace
