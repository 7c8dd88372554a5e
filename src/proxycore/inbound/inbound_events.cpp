/*
 * Collects connection and datagram events from several threads and replays them in order on the
 * loop. Push and PushData append under mu_, postLocked schedules one delivery at a time, and
 * deliver swaps the batch out before calling the flows and the handler.
 */
#include "proxycore/inbound/inbound_events.h"

#include "proxycore/inbound/tcp_flow.h"
#include "proxycore/inbound/tun_inbound.h"

namespace tavrio::proxycore {

namespace {
thread_local InboundEvents* t_deferring = nullptr;
}  // namespace

void InboundEvents::Push(Event e) {
  std::unique_lock lock(mu_);
  events_.push_back(std::move(e));
  // The comparison is with this queue, so a deferral for another queue on the same thread holds
  // nothing back here.
  if (t_deferring != this) postLocked(lock);
}

void InboundEvents::PushData(const std::shared_ptr<TcpFlow>& flow, std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  // Joining only onto the last event keeps the order: data that follows an End or another flow's
  // data gets its own event.
  if (events_.empty() || events_.back().kind != Kind::Data || events_.back().flow != flow) {
    events_.push_back({Kind::Data, flow, {}, {}, {}});
  }
  auto& d = events_.back().data;
  d.insert(d.end(), data.begin(), data.end());
  if (t_deferring != this) postLocked(lock);
}

void InboundEvents::postLocked(std::unique_lock<std::mutex>& lock) {
  if (posted_ || events_.empty()) return;
  // Set before the unlock, so another thread pushing in between does not post a second task.
  posted_ = true;
  lock.unlock();
  loop_.Post([self = shared_from_this()] { self->deliver(); });
}

void InboundEvents::deliver() {
  {
    const std::lock_guard lock(mu_);
    spare_.clear();
    events_.swap(spare_);
    // Cleared together with the swap, so an event pushed while the batch is being handled posts a
    // new task. The handlers run without mu_ and may push themselves.
    posted_ = false;
  }
  for (auto& e : spare_) {
    switch (e.kind) {
      case Kind::Accepted: handler_.OnTcp(e.flow); break;
      case Kind::Data: e.flow->deliverData(std::move(e.data)); break;
      case Kind::End: e.flow->deliverEnd(); break;
      case Kind::Sent: e.flow->deliverSent(); break;
      case Kind::Closed: e.flow->deliverClosed(e.why); break;
      case Kind::Udp: handler_.OnUdp(e.udp, std::move(e.data)); break;
    }
  }
  spare_.clear();  // the flows go, the storage stays
}

InboundEvents::Deferral::Deferral(InboundEvents& q) : q_(q) { t_deferring = &q; }

InboundEvents::Deferral::~Deferral() {
  t_deferring = nullptr;
  std::unique_lock lock(q_.mu_);
  q_.postLocked(lock);
}

}  // namespace tavrio::proxycore
