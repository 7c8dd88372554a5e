#include "proxycore/inbound/tcp_flow.h"

#include <algorithm>

#include "proxycore/inbound/lwip_core.h"
#include "proxycore/inbound/tun_inbound.h"

namespace tavrio::proxycore {

TcpFlow::TcpFlow(TunInbound& owner, EventLoop& loop, tcp_pcb* pcb, FlowKey flow, uint16_t natKey)
    : owner_(owner), loop_(loop), pcb_(pcb), flow_(std::move(flow)), natKey_(natKey) {}

void TcpFlow::attachLocked() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpFlow::Recv);
  tcp_sent(pcb_, &TcpFlow::Sent);
  tcp_err(pcb_, &TcpFlow::Err);
  tcp_nagle_disable(pcb_);
}

void TcpFlow::detachLocked() {
  if (pcb_) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }
  // The inbound's reference may be the last one but ours.
  auto self = shared_from_this();
  owner_.flowGoneLocked(self);
}

void TcpFlow::raise(InboundEvents::Kind kind, std::vector<uint8_t> data, std::string why) {
  owner_.events_->Push({kind, shared_from_this(), std::move(data), std::move(why), {}});
}

int8_t TcpFlow::Recv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t err) {
  auto* self = static_cast<TcpFlow*>(arg);
  if (!self) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    self->raise(InboundEvents::Kind::End);
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  }
  const size_t n = p->tot_len;
  const auto flow = self->shared_from_this();
  for (const pbuf* q = p; q; q = q->next) {
    self->owner_.events_->PushData(flow, std::span(static_cast<const uint8_t*>(q->payload), q->len));
  }
  pbuf_free(p);
  // The stack's window is small (64 KiB), and the handler hears of the data
  // only after a trip through the loop: open the window again at once for up
  // to kEarlyWindow bytes the handler has not consumed yet, so the sender is
  // not held up by that trip. Consumed counts these first.
  if (self->early_ < kEarlyWindow) {
    const size_t open = std::min(n, kEarlyWindow - self->early_);
    tcp_recved(pcb, static_cast<uint16_t>(open));
    self->early_ += open;
  }
  return ERR_OK;
}

int8_t TcpFlow::Sent(void* arg, tcp_pcb*, uint16_t) {
  auto* self = static_cast<TcpFlow*>(arg);
  // One pending notice is enough: the handler looks at the room itself.
  if (self && !self->sentPosted_.exchange(true)) self->raise(InboundEvents::Kind::Sent);
  return ERR_OK;
}

void TcpFlow::Err(void* arg, int8_t err) {
  auto* self = static_cast<TcpFlow*>(arg);
  if (!self) return;
  self->pcb_ = nullptr;  // lwIP has freed it
  auto keep = self->shared_from_this();
  self->detachLocked();
  self->raise(InboundEvents::Kind::Closed, {}, err == ERR_RST ? "reset by the application" : lwip_strerr(err));
}

void TcpFlow::deliverData(std::vector<uint8_t> data) {
  if (handler_) handler_->OnFlowData(std::move(data));
}
void TcpFlow::deliverEnd() {
  if (handler_) handler_->OnFlowEnd();
}
void TcpFlow::deliverSent() {
  sentPosted_.store(false);
  if (handler_) handler_->OnFlowSent();
}
void TcpFlow::deliverClosed(const std::string& why) {
  if (auto* h = std::exchange(handler_, nullptr)) h->OnFlowClosed(why);
}

size_t TcpFlow::Send(std::span<const uint8_t> data) {
  lwip::CoreLock lock;
  if (!pcb_ || data.empty()) return 0;
  // Written before the lock goes: the inbound is alive while pcb_ is set.
  TunInbound::OutputBatch output(owner_);
  size_t n = std::min<size_t>({data.size(), tcp_sndbuf(pcb_), 0xffff});
  while (n > 0 && tcp_write(pcb_, data.data(), static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
    n /= 2;  // the segment queue is full before the byte buffer
  }
  if (n > 0) tcp_output(pcb_);
  return n;
}

void TcpFlow::Consumed(size_t n) {
  lwip::CoreLock lock;
  if (!pcb_) return;
  const size_t opened = std::min(n, early_);
  early_ -= opened;
  n -= opened;
  while (n > 0) {
    const auto chunk = static_cast<uint16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb_, chunk);
    n -= chunk;
  }
}

void TcpFlow::ShutdownWrite() {
  lwip::CoreLock lock;
  if (pcb_) {
    tcp_shutdown(pcb_, 0, 1);
    // tcp_shutdown may have freed a pcb whose other half was closed already;
    // lwIP then reports it through Err (ERR_CLSD) later, which is fine.
  }
}

void TcpFlow::Close() {
  handler_ = nullptr;
  lwip::CoreLock lock;
  tcp_pcb* pcb = pcb_;
  if (!pcb) return;
  detachLocked();
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void TcpFlow::Abort() {
  handler_ = nullptr;
  lwip::CoreLock lock;
  tcp_pcb* pcb = pcb_;
  if (!pcb) return;
  detachLocked();
  tcp_abort(pcb);
}

}  // namespace tavrio::proxycore
