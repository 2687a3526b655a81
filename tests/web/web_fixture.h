#pragma once
// What the in-process web-service tests share: a certificate authority trusted through
// SSL_CERT_FILE for the whole test program, an HTTPS fake of the web service, a work directory
// and a RestConfig pointing at both.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_ca.h"
#include "web/config.h"
#include "web_service_fake.h"

namespace webtest {

// The authority every fake's certificate comes from; SSL_CERT_FILE names it from the first use
// on (the TLS library reads it when a client is made).
inline fakes::CertificateAuthority& TrustedCA() {
  // Destroyed at the end of the program, which removes its files.
  static fakes::CertificateAuthority ca;
  static const bool trusted = setenv("SSL_CERT_FILE", ca.cert_path().c_str(), 1) == 0;
  (void)trusted;
  return ca;
}

inline const fakes::ServerCertificate& LoopbackCertificate() {
  static const fakes::ServerCertificate cert = TrustedCA().issue_server({"localhost"}, {"127.0.0.1"});
  return cert;
}

class WebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As knarvel-ctl does from its start: a request cut at its deadline may still write to
    // its shut socket.
    std::signal(SIGPIPE, SIG_IGN);
    service_ = std::make_unique<fakes::FakeWebService>(LoopbackCertificate());
    cfg_.Server = service_->url();
    cfg_.Settings.GlobalSettings.OutDirectory = work_.path() + "/work";
  }

  std::string credentialsPath() const { return work_.path() + "/work/credentials.yaml"; }

  testsupport::TempDir work_;
  std::unique_ptr<fakes::FakeWebService> service_;
  config::RestConfig cfg_;
};

}  // namespace webtest
