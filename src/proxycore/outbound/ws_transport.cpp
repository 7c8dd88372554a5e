/*
 * Sends an HTTP upgrade, then carries the stream's bytes in WebSocket frames. Incoming data feeds
 * the handshake reader until the answer is complete; then the upper layer is opened, queued bytes,
 * a wanted shutdown and OnWritable follow in turn, and the surplus goes to the frame reader.
 * ReadUp drains that reader while not paused. closeSent_ bars further writes after our close
 * frame, but reading goes on until ended_ is set.
 */
#include "proxycore/outbound/ws_transport.h"

namespace tavrio::proxycore {

WsTransport::WsTransport(EventLoop& loop, WsOptions opts, StreamHandler& upper, const TransportFactory& lower)
    : SetupLayer(loop, upper, opts.label, opts.where, opts.highMark), opts_(std::move(opts)) {
  lower_ = lower(*this);
}

WsTransport::~WsTransport() = default;

void WsTransport::OnOpen() {
  auto up = wire::BuildWebSocketUpgrade(opts_.host, opts_.path, opts_.headers);
  if (!up.ok()) {
    Fail("websocket upgrade", up.error().Text());
    return;
  }
  // Keeps the key against which the server's Sec-WebSocket-Accept is checked. It is in place
  // before the request is written, since OnData takes a missing reader to mean that no request was
  // sent.
  handshake_.emplace(up->key);
  const auto& req = up->request;
  (void)lower_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
}

void WsTransport::OnData(std::span<const uint8_t> data) {
  if (failed_) return;
  if (!established_) {
    if (!handshake_) {
      Fail("websocket upgrade", "server spoke before the request");
      return;
    }
    auto used = handshake_->Feed(data);
    if (!used.ok()) {
      Fail("websocket upgrade", used.error().Text());
      return;
    }
    if (!handshake_->Done()) return;
    // Bytes after the server's answer are already frames and go to frames_ below.
    data = data.subspan(*used);
    established_ = true;
    const auto alive = life_.Watch();
    upper_.OnOpen();
    if (alive.expired() || failed_) return;
    if (!early_.Empty()) {
      std::vector<uint8_t> copy(early_.Front().begin(), early_.Front().end());
      early_.Consume(early_.Size());
      (void)SendFrames(copy);
    }
    // Follows the queued bytes, because no data may be sent after a close frame.
    if (shutdownWanted_) ShutdownWrite();
    if (wantWritable_) {
      wantWritable_ = false;
      upper_.OnWritable();
      if (alive.expired() || failed_) return;
    }
  }
  // Fed even while paused; the frames wait in the reader until ReadUp runs again.
  frames_.Feed(data);
  (void)ReadUp();
}

bool WsTransport::ReadUp() {
  const auto alive = life_.Watch();
  while (!paused_ && !ended_) {
    auto ev = frames_.Next();
    if (!ev.ok()) {
      Fail("websocket", ev.error().Text());
      return false;
    }
    if (!ev->has_value()) {
      // Considered only when no complete event is left, so frames already received go up before
      // OnEnd.
      if (lowerEnded_) {
        // Closed without a close frame: what arrived is all.
        ended_ = true;
        upper_.OnEnd();
        return !alive.expired() && !failed_;
      }
      return true;
    }
    auto& e = **ev;
    switch (e.kind) {
      case wire::WebSocketEvent::Kind::Data:
        if (!e.payload.empty()) {
          upper_.OnData(e.payload);
          if (alive.expired() || failed_) return false;
        }
        break;
      // The pong repeats the ping's payload, as the protocol requires, and is left out once our
      // close frame has gone.
      case wire::WebSocketEvent::Kind::Ping: {
        auto pong = wire::EncodeWebSocketFrame(wire::WebSocketOpcode::Pong, e.payload);
        if (pong.ok() && !closeSent_) (void)lower_->Write(*pong);
        break;
      }
      case wire::WebSocketEvent::Kind::Close:
        // Answers the server's close unless ours went first, in which case this is the reply to
        // it. 1000 is the code for a normal closure.
        if (!closeSent_) {
          closeSent_ = true;
          (void)lower_->Write(wire::EncodeWebSocketClose(1000));
        }
        ended_ = true;
        upper_.OnEnd();
        return !alive.expired() && !failed_;
    }
  }
  return true;
}

bool WsTransport::SendFrames(std::span<const uint8_t> data) {
  bool ok = true;
  while (!data.empty()) {
    // 150,000 bytes go out as frames of 65,536, 65,536 and 18,928 bytes.
    const auto piece = data.first(std::min(data.size(), kMaxFramePayload));
    data = data.subspan(piece.size());
    auto frame = wire::EncodeWebSocketFrame(wire::WebSocketOpcode::Binary, piece);
    // Write stands left of &&, so the remaining pieces are sent even after one reports congestion;
    // skipping one would leave a gap in the stream.
    if (frame.ok()) ok = lower_->Write(*frame) && ok;
  }
  return ok;
}

void WsTransport::OnEnd() { LowerEnded("websocket upgrade", "server closed before answering"); }

bool WsTransport::Write(std::span<const uint8_t> data) {
  // Bytes written after a failure or a close frame are dropped; true keeps the caller from waiting
  // for OnWritable.
  if (failed_ || closeSent_) return true;
  if (!established_) return QueueEarly(data);
  return SendFrames(data);
}

void WsTransport::ShutdownWrite() {
  if (failed_ || closeSent_) return;
  if (!established_) {
    shutdownWanted_ = true;
    return;
  }
  // The lower layer's write side is left open: the close frame alone tells the server, and frames
  // still arriving are read.
  closeSent_ = true;
  (void)lower_->Write(wire::EncodeWebSocketClose(1000));
}

}  // namespace tavrio::proxycore
