#pragma once

// HTTPS endpoints for the tests of the monitoring-service plug-ins, on loopback ports.
//
// TrustedHttpsService: the fake service that the plug-in under test talks to. It makes a test
// authority and a certificate for "localhost" and 127.0.0.1, and points SSL_CERT_FILE at the
// authority while it lives, so that a client with certificate checks on trusts it.
//
// FailingEndpoints: one endpoint for each way in which such a request must fail: nothing
// listens, the certificate comes from an authority the client does not trust, the certificate
// names another host, the service speaks plain HTTP.

#include <memory>
#include <string>
#include <vector>

#include "http_fake.h"
#include "test_ca.h"

namespace fakes {

class TrustedHttpsService {
 public:
  TrustedHttpsService();
  ~TrustedHttpsService();
  TrustedHttpsService(const TrustedHttpsService&) = delete;
  TrustedHttpsService& operator=(const TrustedHttpsService&) = delete;

  FakeService& service() { return *service_; }
  CertificateAuthority& authority() { return authority_; }
  int port() const { return service_->port(); }

 private:
  CertificateAuthority authority_;
  ServerCertificate certificate_;
  std::unique_ptr<FakeService> service_;
};

struct FailingEndpoint {
  std::string name;  // for the test's trace
  int port;
};

class FailingEndpoints {
 public:
  // trusted: the authority the client trusts (it signs the certificate for another host).
  explicit FailingEndpoints(CertificateAuthority& trusted);
  ~FailingEndpoints();

  const std::vector<FailingEndpoint>& all() const { return endpoints_; }
  // Requests that got past TLS on the two services that must be refused there.
  size_t requests_past_tls() const;

 private:
  CertificateAuthority untrusted_authority_{"Untrusted Test CA"};
  ServerCertificate untrusted_;
  ServerCertificate wrong_name_;
  std::unique_ptr<FakeService> untrusted_service_;
  std::unique_ptr<FakeService> wrong_name_service_;
  std::unique_ptr<FakeService> plain_service_;
  std::vector<FailingEndpoint> endpoints_;
};

}  // namespace fakes
