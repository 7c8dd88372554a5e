// What the TLS and WebSocket layers share: a layer that first sets itself
// up over the transport below (a handshake, an upgrade) and then passes a
// byte stream through. Writes before the set-up wait in a queue; a failure
// reaches the upper layer once, as "LABEL: STAGE with HOST:PORT: reason",
// and drops the layers below.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "proxycore/engine/event_loop.h"
#include "base/byte_queue.h"
#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/outbound/transport.h"

namespace tavrio::proxycore {

class SetupLayer : public OutboundStream, protected StreamHandler {
 public:
  // Passes the pause down; on resume, what this layer already took in is
  // handed up from the loop (ReadUp).
  void PauseReading(bool paused) override;

 protected:
  SetupLayer(EventLoop& loop, StreamHandler& upper, std::string label, std::string where, size_t highMark)
      : loop_(loop), upper_(upper), label_(std::move(label)), where_(std::move(where)), highMark_(highMark) {}

  // Hands what this layer holds up while not paused; false once this layer
  // failed or is gone.
  virtual bool ReadUp() = 0;

  void OnWritable() override;
  void OnError(const Error& err) override;
  // The layer below ended: a failure at `stage` with `reason` during the
  // set-up, else what this layer holds still goes up.
  void LowerEnded(const std::string& stage, const std::string& reason);
  void Fail(const std::string& stage, const std::string& reason);
  // Write before the set-up is done: queues the bytes; false (and
  // OnWritable later) once the queue passed its high mark.
  bool QueueEarly(std::span<const uint8_t> data);

  EventLoop& loop_;
  StreamHandler& upper_;
  const std::string label_;
  const std::string where_;
  const size_t highMark_;
  std::unique_ptr<OutboundStream> lower_;
  bool established_ = false;
  bool failed_ = false;
  bool paused_ = false;
  bool ended_ = false;  // the upper layer was told OnEnd
  bool lowerEnded_ = false;
  bool shutdownWanted_ = false;
  bool wantWritable_ = false;
  ByteQueue early_;  // bytes written before the set-up finished
  LifeToken life_;
};

}  // namespace tavrio::proxycore
