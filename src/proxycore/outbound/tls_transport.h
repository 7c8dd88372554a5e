// TLS over the transport below, with OpenSSL through memory BIOs: records
// go to and come from the lower layer, plaintext to and from the upper one.
// OnOpen reaches the upper layer once the handshake (and the certificate
// check, unless the context skips it) is done; writes before it wait.
// Failures read "LABEL: tls handshake with HOST:PORT: <reason>" and
// "LABEL: tls with HOST:PORT: <reason>" afterwards.
#pragma once

#include <memory>
#include <string>

#include "proxycore/outbound/setup_layer.h"
#include "proxycore/outbound/tls_context.h"
#include "proxycore/outbound/transport.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tavrio::proxycore {

struct TlsOptions {
  std::shared_ptr<TlsContext> context;
  std::string serverName;  // SNI (names only, never an address) and the name or address checked
  std::string where;       // "HOST:PORT" for errors
  std::string label = "vless";
  size_t highMark = 256 * 1024;  // plaintext waiting for the handshake
};

class TlsTransport final : public SetupLayer {
 public:
  TlsTransport(EventLoop& loop, TlsOptions opts, StreamHandler& upper, const TransportFactory& lower);
  ~TlsTransport() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;

 private:
  void OnOpen() override;
  void OnData(std::span<const uint8_t> data) override;
  void OnEnd() override;

  void Handshake();
  // Passes decrypted bytes up while not paused; false once this layer failed or is gone.
  bool ReadUp() override;
  // Moves the records OpenSSL produced to the lower layer; its Write result.
  bool FlushRecords();

  const TlsOptions opts_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // records from the server, owned by ssl_
  BIO* out_ = nullptr;  // records for the server, owned by ssl_
};

}  // namespace tavrio::proxycore
