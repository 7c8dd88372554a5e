/*
 * Builds a self-signed P-256 certificate with OpenSSL and keeps it both in memory and, with its
 * private key, as PEM files in the temporary directory. Make() fills one object step by step, so
 * an early error return lets the destructor release whatever exists by then. All certificate
 * fields must be set before signing, because the signature covers them.
 */
#include "fakes/test_tls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tavrio::fakes {
namespace {

// Names the certificate as both issuer and subject, since it signs itself. X509_add_ext stores a
// copy, so the extension is freed on success and failure alike.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<std::unique_ptr<TestCertificate>> TestCertificate::Make() {
  std::unique_ptr<TestCertificate> tc(new TestCertificate());
  tc->key_ = EVP_EC_gen("P-256");
  if (!tc->key_) return Error("test certificate: key generation failed");
  tc->cert_ = X509_new();
  X509* c = tc->cert_;
  // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(getpid()) + 1);
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, tc->key_);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(c, name);
  // The CA flags let a client use this certificate as its own trust anchor. "hash" is computed
  // from the public key, so the key must already be set.
  if (!addExt(c, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(c, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !addExt(c, NID_subject_key_identifier, "hash")) {
    return Error("test certificate: extension failed");
  }
  if (X509_sign(c, tc->key_, EVP_sha256()) == 0) return Error("test certificate: signing failed");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  tc->certPEM_.assign(data, static_cast<size_t>(len));
  BIO_free(bio);

  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrio-test-ca-XXXXXX";
  // mkstemp puts the real name into path in place of the X's.
  int fd = mkstemp(path.data());
  if (fd < 0) return Error("test certificate: cannot create file");
  close(fd);
  std::ofstream(path, std::ios::binary) << tc->certPEM_;
  // Stored before the key file is made, so the destructor removes this file even if that step
  // fails.
  tc->certFile_ = path;

  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, tc->key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* keyData = nullptr;
  const long keyLen = BIO_get_mem_data(keyBio, &keyData);
  const std::string keyPEM(keyData, static_cast<size_t>(keyLen));
  BIO_free(keyBio);
  std::string keyPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrio-test-key-XXXXXX";
  fd = mkstemp(keyPath.data());  // 0600
  if (fd < 0) return Error("test certificate: cannot create file");
  close(fd);
  std::ofstream(keyPath, std::ios::binary) << keyPEM;
  tc->keyFile_ = keyPath;
  return tc;
}

TestCertificate::~TestCertificate() {
  if (!certFile_.empty()) unlink(certFile_.c_str());
  if (!keyFile_.empty()) unlink(keyFile_.c_str());
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace tavrio::fakes
