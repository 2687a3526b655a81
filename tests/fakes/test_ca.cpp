/*
 * Makes the test certificates with OpenSSL. The constructor creates a temporary directory, a P-256
 * key and a self-signed CA certificate with CA extensions, and writes ca.pem. issue_server makes a
 * fresh key and a certificate signed by the CA key, and writes both as PEM files numbered by
 * issued_. The CA's OpenSSL objects live in the hidden Keys struct and are freed in the
 * destructor, which also removes the directory and everything in it.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fakes {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The context names the issuer and the subject, from which the "hash" subject key identifier and
// the "keyid:always" authority key identifier are computed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The version value 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The certificate is valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM file");
}

}  // namespace

struct CertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

CertificateAuthority::CertificateAuthority(const std::string& common_name) : keys_(new Keys) {
  // mkdtemp replaces the six X's in place, so the pattern string becomes the directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "knarvel-ca-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  keys_->key = new_key();
  keys_->cert = new_certificate(keys_->key, common_name, 1);
  // Setting the issuer name equal to the subject and signing with the certificate's own key make
  // the CA self-signed.
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "sign CA");
  cert_path_ = dir_ + "/ca.pem";
  write_pem(cert_path_, keys_->cert, nullptr);
}

CertificateAuthority::~CertificateAuthority() {
  delete keys_;
  std::error_code ignored;
  // The error_code overload does not throw, so a failed removal cannot escape the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

ServerCertificate CertificateAuthority::issue_server(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses) {
  ++issued_;
  EVP_PKEY* key = new_key();
  // Serials start at 101 for the first server certificate, apart from the CA's 1. The common name
  // is the first DNS name, or "server" when none is given.
  X509* cert = new_certificate(key, dns_names.empty() ? "server" : dns_names.front(), 100 + issued_);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_extension(cert, keys_->cert, NID_subject_alt_name, san);
  // keyid:always takes the key identifier from the CA certificate's subject key identifier, which
  // the constructor added.
  add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "sign server certificate");

  ServerCertificate out{dir_ + "/server" + std::to_string(issued_) + ".pem",
                        dir_ + "/server" + std::to_string(issued_) + ".key"};
  write_pem(out.cert_path, cert, nullptr);
  write_pem(out.key_path, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace fakes
