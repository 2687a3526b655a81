#pragma once

// Certificate authorities and server certificates made at test time, written as PEM files into
// a private temporary directory that is removed with the object. Point SSL_CERT_FILE at
// cert_path() to make a client trust the authority.

#include <string>
#include <vector>

namespace fakes {

struct ServerCertificate {
  std::string cert_path;  // PEM certificate
  std::string key_path;   // PEM private key
};

class CertificateAuthority {
 public:
  explicit CertificateAuthority(const std::string& common_name = "Knarvel Test CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::string& cert_path() const { return cert_path_; }
  const std::string& directory() const { return dir_; }

  // A server certificate signed by this authority, valid for the given DNS names and IP
  // addresses (subject alternative names), for one day.
  ServerCertificate issue_server(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses = {});

 private:
  struct Keys;
  Keys* keys_;
  std::string dir_;
  std::string cert_path_;
  int issued_ = 0;
};

}  // namespace fakes
