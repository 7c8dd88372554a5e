// VLESS: streams and UDP sessions through a VLESS server, over TCP, TLS
// and/or WebSocket as the proxy says. The TLS settings are made once per
// proxy; trust anchors follow the process's HTTP default (the system's
// store, or only TAVRIO_CA_FILE's certificates when that is set).
#pragma once

#include <memory>

#include "proxycore/config/document.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/outbound/tls_context.h"
#include "proxycore/outbound/transport.h"
#include "proxycore/wire/vless_codec.h"

namespace tavrio::proxycore {

class VLESSOutbound final : public Outbound {
 public:
  VLESSOutbound(config::Proxy proxy, OutboundEnv env);
  std::unique_ptr<OutboundStream> OpenStream(const Destination& dest, StreamHandler& handler) override;
  // Fails the session unless the proxy allows UDP.
  std::unique_ptr<OutboundDatagrams> OpenDatagrams(const Destination& dest,
                                                   DatagramHandler& handler) override;

 private:
  [[nodiscard]] Result<TransportFactory> Transport();
  [[nodiscard]] Result<std::vector<uint8_t>> Header(wire::VLESSCommand cmd, const Destination& dest) const;

  const config::Proxy proxy_;
  const OutboundEnv env_;
  const Destination server_;
  const std::string where_;  // the server's HOST:PORT
  Result<std::shared_ptr<TlsContext>> tls_ = std::shared_ptr<TlsContext>();
};

}  // namespace tavrio::proxycore
