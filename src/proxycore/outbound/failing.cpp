/*
 * Makes streams and datagram sessions that carry nothing and report one error. The constructor
 * posts that report to the loop, so the opener already holds the object when the handler hears of
 * it. If the object is destroyed first, its token has expired and the posted call does nothing.
 */
#include "proxycore/outbound/failing.h"

#include "proxycore/outbound/life_token.h"

namespace tavrio::proxycore {
namespace {

class FailedStream final : public OutboundStream {
 public:
  FailedStream(EventLoop& loop, StreamHandler& handler, Error err) {
    loop.Post([&handler, err = std::move(err), alive = life_.Watch()] {
      if (!alive.expired()) handler.OnError(err);
    });
  }
  // The bytes are dropped; true means that no OnWritable is owed to the caller.
  bool Write(std::span<const uint8_t>) override { return true; }
  void ShutdownWrite() override {}
  void PauseReading(bool) override {}

 private:
  LifeToken life_;
};

class FailedDatagrams final : public OutboundDatagrams {
 public:
  FailedDatagrams(EventLoop& loop, DatagramHandler& handler, Error err) {
    loop.Post([&handler, err = std::move(err), alive = life_.Watch()] {
      if (!alive.expired()) handler.OnError(err);
    });
  }
  void Send(std::span<const uint8_t>) override {}

 private:
  LifeToken life_;
};

}  // namespace

std::unique_ptr<OutboundStream> FailingStream(EventLoop& loop, StreamHandler& handler, Error err) {
  return std::make_unique<FailedStream>(loop, handler, std::move(err));
}

std::unique_ptr<OutboundDatagrams> FailingDatagrams(EventLoop& loop, DatagramHandler& handler, Error err) {
  return std::make_unique<FailedDatagrams>(loop, handler, std::move(err));
}

}  // namespace tavrio::proxycore
