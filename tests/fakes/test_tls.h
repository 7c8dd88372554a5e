// A throw-away TLS identity for loopback servers in tests: a self-signed
// P-256 certificate for 127.0.0.1 and "localhost", made at run time. Clients
// trust it by pointing their transport's caFile at certFile.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavrio::fakes {

class TestCertificate {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TestCertificate>> Make();
  ~TestCertificate();

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // The certificate as PEM in a temporary file (removed with this object).
  const std::string& certFile() const { return certFile_; }
  const std::string& certPEM() const { return certPEM_; }
  // The private key as PEM in a temporary file (removed with this object),
  // for servers that load their identity from files.
  const std::string& keyFile() const { return keyFile_; }

 private:
  TestCertificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string certFile_;
  std::string certPEM_;
  std::string keyFile_;
};

}  // namespace tavrio::fakes
