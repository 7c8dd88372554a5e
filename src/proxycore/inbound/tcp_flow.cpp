#include "proxycore/inbound/tcp_flow.h"

#include <algorithm>

#include "proxycore/inbound/lwip_core.h"
#include "proxycore/inbound/tun_inbound.h"

namespace tavrio::proxycore {

TcpFlow::TcpFlow(TunInbound& owner, EventLoop& loop, tcp_pcb* pcb, FlowKey flow, uint16_t natKey)
    : owner_(owner), loop_(loop), pcb_(pcb), flow_(flow), natKey_(natKey) {}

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
  if (!self) return ERR_OK;
  // Refilled here, where the application's acknowledgement arrives, not
  // after a trip through the loop.
  const auto keep = self->shared_from_this();
  if (!self->pumpLocked()) return ERR_ABRT;
  if (self->wantRoom_ && self->sendQueue_.Size() <= kSendQueue / 2) {
    self->wantRoom_ = false;
    self->raise(InboundEvents::Kind::Sent);
  }
  return ERR_OK;
}

bool TcpFlow::pumpLocked() {
  bool wrote = false;
  while (pcb_ && !sendQueue_.Empty()) {
    const auto front = sendQueue_.Front();
    size_t n = std::min<size_t>({front.size(), tcp_sndbuf(pcb_), 0xffff});
    if (n == 0) break;
    err_t err;
    while ((err = tcp_write(pcb_, front.data(), static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY)) == ERR_MEM && n > 1) {
      n /= 2;  // the segment queue is full before the byte buffer
    }
    if (err != ERR_OK) break;
    sendQueue_.Consume(n);
    wrote = true;
  }
  if (!pcb_) return true;
  if (wrote) tcp_output(pcb_);
  if (!sendQueue_.Empty()) return true;
  if (closeWanted_) {
    tcp_pcb* pcb = pcb_;
    detachLocked();
    if (tcp_close(pcb) != ERR_OK) {
      tcp_abort(pcb);
      return false;
    }
  } else if (finWanted_ && !finSent_) {
    finSent_ = true;
    tcp_shutdown(pcb_, 0, 1);
  }
  return true;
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
  if (handler_) handler_->OnFlowSent();
}
void TcpFlow::deliverClosed(const std::string& why) {
  if (auto* h = std::exchange(handler_, nullptr)) h->OnFlowClosed(why);
}

size_t TcpFlow::Send(std::span<const uint8_t> data) {
  lwip::CoreLock lock;
  if (!pcb_ || data.empty() || finWanted_) return 0;
  // Written before the lock goes: the inbound is alive while pcb_ is set.
  TunInbound::OutputBatch output(owner_);
  const size_t queued = sendQueue_.Size();
  const size_t n = std::min(data.size(), queued < kSendQueue ? kSendQueue - queued : 0);
  if (n < data.size()) wantRoom_ = true;
  sendQueue_.Append(data.first(n));
  (void)pumpLocked();  // outside lwIP's callbacks: nothing to report back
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
  if (!pcb_) return;
  TunInbound::OutputBatch output(owner_);
  finWanted_ = true;
  (void)pumpLocked();
}

void TcpFlow::Close() {
  handler_ = nullptr;
  lwip::CoreLock lock;
  if (!pcb_) return;
  TunInbound::OutputBatch output(owner_);
  closeWanted_ = true;
  (void)pumpLocked();  // closes now, or once the queue is out
}

void TcpFlow::Abort() {
  handler_ = nullptr;
  lwip::CoreLock lock;
  tcp_pcb* pcb = pcb_;
  if (!pcb || closeWanted_) return;
  detachLocked();
  tcp_abort(pcb);
}

}  // namespace tavrio::proxycore
