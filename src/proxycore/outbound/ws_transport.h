// WebSocket over the transport below (RFC 6455, client side): the upgrade
// request on the path with the Host header and the extra headers, the
// server's 101 checked (Sec-WebSocket-Accept included), then the stream's
// bytes in binary frames. OnOpen reaches the upper layer once the upgrade
// is answered; writes before it wait. Pings are answered; a close frame
// ends the stream (OnEnd). ShutdownWrite sends a close frame.
// Failures read "LABEL: websocket upgrade with HOST:PORT: <reason>" and
// "LABEL: websocket with HOST:PORT: <reason>" afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/outbound/setup_layer.h"
#include "proxycore/outbound/transport.h"
#include "proxycore/wire/websocket_codec.h"

namespace tavrio::proxycore {

struct WsOptions {
  std::string host;  // the Host header
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string where;  // "HOST:PORT" for errors
  std::string label = "vless";
  size_t highMark = 256 * 1024;  // bytes waiting for the upgrade
};

class WsTransport final : public SetupLayer {
 public:
  WsTransport(EventLoop& loop, WsOptions opts, StreamHandler& upper, const TransportFactory& lower);
  ~WsTransport() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;

  // Stream bytes go out in frames of at most this much payload.
  static constexpr size_t kMaxFramePayload = 64 * 1024;

 private:
  void OnOpen() override;
  void OnData(std::span<const uint8_t> data) override;
  void OnEnd() override;

  // Hands frame contents up while not paused; false once this layer failed or is gone.
  bool ReadUp() override;
  bool SendFrames(std::span<const uint8_t> data);

  const WsOptions opts_;
  std::optional<wire::WebSocketHandshakeReader> handshake_;
  wire::WebSocketFrameReader frames_;
  bool closeSent_ = false;
};

}  // namespace tavrio::proxycore
