// One TCP connection carried from the TUN to an outbound stream, with
// back-pressure both ways: the application's window opens only for the bytes
// the stream took (Write said "go on", or OnWritable followed), and the
// stream is not read while the stack's send buffer toward the application is
// full.
//
// Connection states: open → each side may end (FIN) independently → closed
// once both ended and everything was handed over; an error on either side
// resets the other. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/byte_queue.h"
#include "proxycore/inbound/tcp_flow.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class TcpSession final : public TcpFlowHandler, public StreamHandler {
 public:
  // `done` runs (posted, never from inside a handler) once the session is
  // over; the owner destroys it then. `failed` hears why a stream failed.
  TcpSession(EventLoop& loop, std::shared_ptr<TcpFlow> flow, std::function<void(TcpSession*)> done,
             std::function<void(const Error&)> failed);
  ~TcpSession() override;

  // Opens the outbound stream to `dest`.
  void Start(Outbound& outbound, const Destination& dest);

  // TcpFlowHandler
  void OnFlowData(std::vector<uint8_t> data) override;
  void OnFlowEnd() override;
  void OnFlowSent() override;
  void OnFlowClosed(const std::string& why) override;
  // StreamHandler
  void OnOpen() override {}
  void OnData(std::span<const uint8_t> data) override;
  void OnWritable() override;
  void OnEnd() override;
  void OnError(const Error& err) override;

 private:
  void flushToApp();
  void maybeClose();
  void finish();

  EventLoop& loop_;
  std::shared_ptr<TcpFlow> flow_;
  std::unique_ptr<OutboundStream> stream_;
  std::function<void(TcpSession*)> done_;
  std::function<void(const Error&)> failed_;
  ByteQueue toApp_;  // from the stream, not yet taken by the flow
  size_t unacked_ = 0;       // application bytes the stream queued past its mark
  bool streamFull_ = false;  // Write said stop; OnWritable not seen yet
  bool readingPaused_ = false;
  bool appEnded_ = false;     // FIN from the application
  bool streamEnded_ = false;  // EOF from the stream
  bool finSent_ = false;      // FIN passed to the application
  bool finished_ = false;
};

}  // namespace tavrio::proxycore
