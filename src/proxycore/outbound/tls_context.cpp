/*
 * Builds the client TLS settings: lowest protocol version, certificate checking and the ALPN list.
 * Create stops at the first checked step that fails and returns OpenSSL's reason as the cause.
 */
#include "proxycore/outbound/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tavrio::proxycore {

std::string TakeOpenSSLError() {
  // Takes the oldest queued error; the rest are cleared so that a later failure does not report
  // them.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" → the reason.
  const char* reason = ERR_reason_error_string(e);
  // A code without a known reason text falls back to the formatted line.
  return reason ? reason : buf;
}

Result<std::shared_ptr<TlsContext>> TlsContext::Create(const std::string& caFile, bool verify,
                                                       const std::vector<std::string>& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::Wrap("tls", Error(TakeOpenSSLError()));
  // From here the shared pointer owns ctx, so the early returns below free it.
  std::shared_ptr<TlsContext> out(new TlsContext(ctx, verify));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A given caFile takes the place of the system certificates; the two are not combined.
    const int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                  : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    if (ok != 1) {
      return Error::Wrap(caFile.empty() ? "tls: system certificates" : "tls: certificates in " + caFile,
                         Error(TakeOpenSSLError()));
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& p : alpn) {
      if (p.empty() || p.size() > 255) return Error("tls: alpn \"" + p + "\" cannot be sent");
      // Each name follows its length byte, hence the limit of 255: "h2" and "http/1.1" take 3 + 9
      // = 12 bytes.
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // Returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return Error::Wrap("tls: alpn", Error(TakeOpenSSLError()));
    }
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace tavrio::proxycore
