/*
 * Builds the HTTPS fixtures from test authorities. Each initializer uses the member declared
 * before it, so the member order in the headers must stay as it is.
 */
#include "https_endpoints.h"

#include <cstdlib>

namespace fakes {

TrustedHttpsService::TrustedHttpsService()
    : certificate_(authority_.issue_server({"localhost"}, {"127.0.0.1"})),
      service_(std::make_unique<FakeService>(&certificate_)) {
  ::setenv("SSL_CERT_FILE", authority_.cert_path().c_str(), 1);
}

TrustedHttpsService::~TrustedHttpsService() {
  ::unsetenv("SSL_CERT_FILE");
  service_.reset();
}

FailingEndpoints::FailingEndpoints(CertificateAuthority& trusted)
    : untrusted_(untrusted_authority_.issue_server({"localhost"}, {"127.0.0.1"})),
      wrong_name_(trusted.issue_server({"service.example"}, {"192.0.2.1"})),
      untrusted_service_(std::make_unique<FakeService>(&untrusted_)),
      wrong_name_service_(std::make_unique<FakeService>(&wrong_name_)),
      plain_service_(std::make_unique<FakeService>(nullptr)) {
  endpoints_ = {{"refused", unused_loopback_port()},
                {"untrusted certificate", untrusted_service_->port()},
                {"certificate for another host", wrong_name_service_->port()},
                {"plain HTTP", plain_service_->port()}};
}

FailingEndpoints::~FailingEndpoints() = default;

size_t FailingEndpoints::requests_past_tls() const {
  return untrusted_service_->requests().size() + wrong_name_service_->requests().size();
}

}  // namespace fakes
