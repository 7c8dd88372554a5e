// TLS over the transport below, with OpenSSL through memory BIOs: records
// go to and come from the lower layer, plaintext to and from the upper one.
// OnOpen reaches the upper layer once the handshake (and the certificate
// check, unless the context skips it) is done; writes before it wait.
// Failures read "LABEL: tls handshake with HOST:PORT: <reason>" and
// "LABEL: tls with HOST:PORT: <reason>" afterwards.
#pragma once

#include <memory>
#include <string>

#include "proxycore/outbound/byte_queue.h"
#include "proxycore/outbound/life_token.h"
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

class TlsTransport final : public OutboundStream, private StreamHandler {
 public:
  TlsTransport(EventLoop& loop, TlsOptions opts, StreamHandler& upper, const TransportFactory& lower);
  ~TlsTransport() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;
  void PauseReading(bool paused) override;

 private:
  void OnOpen() override;
  void OnData(std::span<const uint8_t> data) override;
  void OnWritable() override;
  void OnEnd() override;
  void OnError(const Error& err) override;

  void Handshake();
  // Passes decrypted bytes up while not paused; false once this layer failed or is gone.
  bool ReadPlain();
  // Moves the records OpenSSL produced to the lower layer; its Write result.
  bool FlushRecords();
  void Fail(const std::string& stage, const std::string& reason);

  EventLoop& loop_;
  const TlsOptions opts_;
  StreamHandler& upper_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // records from the server, owned by ssl_
  BIO* out_ = nullptr;  // records for the server, owned by ssl_
  std::unique_ptr<OutboundStream> lower_;
  bool established_ = false;
  bool failed_ = false;
  bool paused_ = false;
  bool ended_ = false;  // the upper layer was told OnEnd
  bool lowerEnded_ = false;
  bool shutdownWanted_ = false;
  bool wantWritable_ = false;
  ByteQueue early_;  // plaintext written before the handshake finished
  LifeToken life_;
};

}  // namespace tavrio::proxycore
