/*
 * Relays bytes between an application's flow and its outbound stream. Application data goes to the
 * stream and is acknowledged at once or counted in unacked_ until OnWritable. Stream data passes
 * through toApp_, which flushToApp drains when data arrives, room appears or the stream ends. Both
 * directions meet in maybeClose, and finish sets finished_, after which the handlers return
 * without acting.
 */
#include "proxycore/engine/tcp_session.h"

namespace tavrio::proxycore {

TcpSession::TcpSession(EventLoop& loop, std::shared_ptr<TcpFlow> flow, std::function<void(TcpSession*)> done,
                       std::function<void(const Error&)> failed)
    : loop_(loop), flow_(std::move(flow)), done_(std::move(done)), failed_(std::move(failed)) {
  flow_->SetHandler(this);
}

TcpSession::~TcpSession() {
  stream_.reset();
  // A session dropped before it finished (the engine stops) resets the
  // application's connection.
  flow_->Abort();
}

void TcpSession::Start(Outbound& outbound, const Destination& dest) {
  stream_ = outbound.OpenStream(dest, *this);
}

void TcpSession::OnFlowData(std::vector<uint8_t> data) {
  if (finished_ || !stream_) return;
  const size_t n = data.size();
  // The application may still send what its open window allowed, so data is written even after a
  // stop and just its acknowledgement waits. If 1000 bytes met the stop and 500 followed,
  // OnWritable releases 1500.
  if (streamFull_) {
    unacked_ += n;
    (void)stream_->Write(data);
    return;
  }
  if (stream_->Write(data)) {
    flow_->Consumed(n);
  } else {
    streamFull_ = true;
    unacked_ += n;
  }
}

void TcpSession::OnWritable() {
  if (finished_) return;
  streamFull_ = false;
  flow_->Consumed(std::exchange(unacked_, 0));
}

void TcpSession::OnFlowEnd() {
  if (finished_ || appEnded_) return;
  appEnded_ = true;
  if (stream_) stream_->ShutdownWrite();
  maybeClose();
}

void TcpSession::OnFlowSent() {
  if (finished_) return;
  flushToApp();
}

void TcpSession::OnFlowClosed(const std::string&) {
  if (finished_) return;
  finish();
}

void TcpSession::OnData(std::span<const uint8_t> data) {
  if (finished_) return;
  if (toApp_.Empty()) {
    // Nothing waits: the flow takes what it can straight away and only the
    // rest is kept here.
    data = data.subspan(flow_->Send(data));
  }
  toApp_.Append(data);
  flushToApp();
}

void TcpSession::OnEnd() {
  if (finished_) return;
  streamEnded_ = true;
  flushToApp();
}

void TcpSession::OnError(const Error& err) {
  if (finished_) return;
  if (failed_) failed_(err);
  flow_->Abort();
  finish();
}

void TcpSession::flushToApp() {
  while (!toApp_.Empty()) {
    const size_t n = flow_->Send(toApp_.Front());
    if (n == 0) break;
    toApp_.Consume(n);
  }
  const bool pending = !toApp_.Empty();
  if (pending != readingPaused_ && stream_) {
    readingPaused_ = pending;
    stream_->PauseReading(pending);
  }
  // The FIN must follow the last queued byte. finSent_ keeps later flushes from sending it again.
  if (!pending && streamEnded_ && !finSent_) {
    finSent_ = true;
    flow_->ShutdownWrite();
  }
  maybeClose();
}

void TcpSession::maybeClose() {
  if (finished_ || !appEnded_ || !finSent_) return;
  flow_->Close();
  finish();
}

void TcpSession::finish() {
  finished_ = true;
  // Detaching first keeps flow events away from a session that is waiting for its owner to destroy
  // it.
  flow_->SetHandler(nullptr);
  loop_.Post([done = done_, self = this] { done(self); });
}

}  // namespace tavrio::proxycore
