// The TLS client settings of one proxy, shared by its connections: trust
// anchors (the system's, or only the PEM file a development set-up names),
// verification on or off, the ALPN list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrio::proxycore {

class TlsContext {
 public:
  // `caFile` empty: the system's store. Fails when the file cannot be read
  // or the ALPN list cannot be encoded (a name of 0 or over 255 bytes).
  [[nodiscard]] static Result<std::shared_ptr<TlsContext>> Create(const std::string& caFile, bool verify,
                                                                  const std::vector<std::string>& alpn);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Get() const { return ctx_; }
  bool Verify() const { return verify_; }

 private:
  TlsContext(SSL_CTX* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  SSL_CTX* ctx_;
  bool verify_;
};

// The first queued OpenSSL error as text ("unknown error" when none), and
// the queue cleared.
[[nodiscard]] std::string TakeOpenSSLError();

}  // namespace tavrio::proxycore
