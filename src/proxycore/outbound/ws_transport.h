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

#include "proxycore/outbound/byte_queue.h"
#include "proxycore/outbound/life_token.h"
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

class WsTransport final : public OutboundStream, private StreamHandler {
 public:
  WsTransport(EventLoop& loop, WsOptions opts, StreamHandler& upper, const TransportFactory& lower);
  ~WsTransport() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;
  void PauseReading(bool paused) override;

  // Stream bytes go out in frames of at most this much payload.
  static constexpr size_t kMaxFramePayload = 64 * 1024;

 private:
  void OnOpen() override;
  void OnData(std::span<const uint8_t> data) override;
  void OnWritable() override;
  void OnEnd() override;
  void OnError(const Error& err) override;

  // Hands frame contents up while not paused; false once this layer failed or is gone.
  bool Deliver();
  bool SendFrames(std::span<const uint8_t> data);
  void Fail(const std::string& stage, const std::string& reason);

  EventLoop& loop_;
  const WsOptions opts_;
  StreamHandler& upper_;
  std::unique_ptr<OutboundStream> lower_;
  std::optional<wire::WebSocketHandshakeReader> handshake_;
  wire::WebSocketFrameReader frames_;
  bool established_ = false;
  bool failed_ = false;
  bool paused_ = false;
  bool ended_ = false;  // the upper layer was told OnEnd
  bool lowerEnded_ = false;
  bool closeSent_ = false;
  bool shutdownWanted_ = false;
  bool wantWritable_ = false;
  ByteQueue early_;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
