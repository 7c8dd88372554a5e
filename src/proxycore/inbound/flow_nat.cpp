/*
 * Maps TCP flows to 16-bit keys and rewrites packets between the application's addresses and the
 * stack's. ToStack creates a Pending entry on a SYN, Accepted turns it Open, Closed starts its
 * linger, and Expire removes it. byFlow_ leads from a flow to its key and byKey_ from a key to the
 * flow, so changes to one must keep the other in step.
 */
#include "proxycore/inbound/flow_nat.h"

#include <atomic>

namespace tavrio::proxycore {

namespace {
constexpr uint32_t kFirstKey = 1024;
constexpr uint32_t kKeys = 0x10000 - kFirstKey;
std::atomic<uint32_t> g_nextKey[2] = {0, 0};
}  // namespace

FlowNat::FlowNat(netcfg::IPAddr stack4, netcfg::IPAddr stack6, uint16_t listenPort)
    : stack4_(stack4), stack6_(stack6), listenPort_(listenPort) {}

std::optional<uint16_t> FlowNat::allocate(int family) {
  auto& next = g_nextKey[family == AF_INET6 ? 1 : 0];
  for (uint32_t tries = 0; tries < kKeys; ++tries) {
    // Keys run from 1024 to 65535: counter 0 gives 1024, 64511 gives 65535 and 64512 wraps to
    // 1024. Keys still in byKey_ are skipped, and one full round without a free key ends the
    // search.
    const auto key = static_cast<uint16_t>(kFirstKey + next.fetch_add(1, std::memory_order_relaxed) % kKeys);
    if (!byKey_.contains(Slot(family, key))) return key;
  }
  return std::nullopt;
}

bool FlowNat::ToStack(std::span<uint8_t> pkt, const packet::View& view, Clock::time_point now) {
  const int family = view.flow.src.addr.family;
  const netcfg::IPAddr& stack = family == AF_INET6 ? stack6_ : stack4_;
  const bool syn = (view.tcpFlags & (packet::kSyn | packet::kAck | packet::kRst)) == packet::kSyn;
  auto it = byFlow_.find(view.flow);
  Entry* e = it == byFlow_.end() ? nullptr : &byKey_.at(Slot(family, it->second));
  // A closed connection's last packets (acknowledgements of what the stack
  // still sends, the FIN) keep its key; a new SYN of the same flow opens a
  // new connection under a new key.
  if (!e || (syn && e->state == State::Closed)) {
    if (!syn) return false;
    auto k = allocate(family);
    if (!k) return false;
    // This replaces the flow's old key here, while the closed entry stays in byKey_ so that the
    // stack's late packets can still be translated.
    it = byFlow_.insert_or_assign(view.flow, *k).first;
    e = &(byKey_[Slot(family, *k)] = Entry{view.flow, State::Pending, now});
  }
  // A closed entry's linger counts from its close.
  if (e->state != State::Closed) e->last = now;
  packet::Rewrite(pkt, view, FlowKey{{view.flow.src.addr, it->second}, {stack, listenPort_}});
  return true;
}

bool FlowNat::FromStack(std::span<uint8_t> pkt, const packet::View& view) {
  const int family = view.flow.src.addr.family;
  if (view.flow.src.port != listenPort_) return false;
  auto it = byKey_.find(Slot(family, view.flow.dst.port));
  // The stack answers to the application's own address, so a key whose flow came from another
  // address does not match.
  if (it == byKey_.end() || !(it->second.flow.src.addr == view.flow.dst.addr)) return false;
  const FlowKey& orig = it->second.flow;
  packet::Rewrite(pkt, view, FlowKey{orig.dst, orig.src});
  return true;
}

std::optional<FlowKey> FlowNat::Accepted(int family, uint16_t key) {
  auto it = byKey_.find(Slot(family, key));
  if (it == byKey_.end() || it->second.state != State::Pending) return std::nullopt;
  it->second.state = State::Open;
  return it->second.flow;
}

void FlowNat::Closed(int family, uint16_t key, Clock::time_point now) {
  auto it = byKey_.find(Slot(family, key));
  // A repeated close must not restart the linger.
  if (it == byKey_.end() || it->second.state == State::Closed) return;
  it->second.state = State::Closed;
  it->second.last = now;
}

void FlowNat::Expire(Clock::time_point now) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    const Entry& e = it->second;
    // Open entries have no time limit, so an idle connection keeps its key until Closed is called.
    const bool gone = (e.state == State::Pending && now - e.last > kPendingLimit) ||
                      (e.state == State::Closed && now - e.last > kClosedLinger);
    if (!gone) {
      ++it;
      continue;
    }
    // The flow may have been opened again under a newer key.
    if (auto f = byFlow_.find(e.flow); f != byFlow_.end() && Slot(e.flow.src.addr.family, f->second) == it->first) {
      byFlow_.erase(f);
    }
    it = byKey_.erase(it);
  }
}

}  // namespace tavrio::proxycore
