/*
 * Passes datagrams between binds in one process: Send copies each buffer into the network, which
 * records it, applies the filter and pushes it into the queue of the bind registered for the
 * destination port. The receivers returned by Open wait on those queues. Two kinds of mutex are
 * involved, and deliver takes the network's first and the bind's second, so a bind must release
 * its own before it calls the network. The network must outlive its binds, since they keep a plain
 * pointer to it.
 */
#include "conn/memory_bind.h"

#include <algorithm>
#include <cstring>

namespace tavrio::conn {
namespace {

Error closedError() { return Error::WithPayload("use of closed network connection", ClosedError{}); }

IPAddr loopback(bool v6) {
  if (!v6) return IPAddr::V4({127, 0, 0, 1});
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return IPAddr::V6(b);
}

}  // namespace

std::unique_ptr<MemoryBind> MemoryNetwork::NewBind() { return std::make_unique<MemoryBind>(this); }

std::vector<SentDatagram> MemoryNetwork::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void MemoryNetwork::ClearSent() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

void MemoryNetwork::SetFilter(std::function<bool(const SentDatagram&)> filter) {
  std::lock_guard lock(mu_);
  filter_ = std::move(filter);
}

// Port 0 asks for a free port, and the choice is written back through the reference. The counter
// returns to 40000 after 65535, so automatic ports stay in that range; false means the port is
// taken or none was found.
bool MemoryNetwork::attach(uint16_t& port, MemoryBind* b) {
  std::lock_guard lock(mu_);
  if (port == 0) {
    for (int tries = 0; tries < 65536; ++tries) {
      const uint16_t p = nextPort_++;
      if (nextPort_ == 0) nextPort_ = 40000;
      if (p != 0 && !ports_.count(p)) {
        port = p;
        break;
      }
    }
    if (port == 0) return false;
  } else if (ports_.count(port)) {
    return false;
  }
  ports_[port] = b;
  return true;
}

void MemoryNetwork::detach(uint16_t port, MemoryBind* b) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  // The owner is compared so that a bind can remove only its own registration.
  if (it != ports_.end() && it->second == b) ports_.erase(it);
}

// The filter runs with the network's mutex held, so it must not call back into the network or send
// through one of its binds. Only the destination's port selects the receiver; its address merely
// decides which loopback family the sender appears under.
void MemoryNetwork::deliver(SentDatagram d) {
  std::lock_guard lock(mu_);
  sent_.push_back(d);
  if (filter_ && !filter_(d)) return;
  auto it = ports_.find(d.to.DstPort());
  if (it == ports_.end()) return;  // nobody listening: lost, as UDP would be
  it->second->push(std::move(d.bytes), Endpoint(loopback(d.to.IsV6()), d.fromPort));
}

// Closing removes this object from the port table, which holds plain pointers. Receivers capture
// the bind too and must not be called after it is gone.
MemoryBind::~MemoryBind() { (void)Close(); }

Result<OpenResult> MemoryBind::Open(uint16_t port) {
  {
    std::lock_guard lock(mu_);
    if (open_) return Error("bind is already open");
  }
  // Called without the bind's mutex to keep the lock order. Datagrams that arrive before open_ is
  // set are dropped by push.
  if (!net_->attach(port, this)) return Error(fmt::format("listen udp :{}: address already in use", port));
  std::lock_guard lock(mu_);
  open_ = true;
  port_ = port;
  ++generation_;
  queue4_.clear();
  queue6_.clear();
  OpenResult r;
  r.port = port;
  // Each receiver keeps the generation of its own opening. A first Open gives 1 and Close makes it
  // 2, so receivers holding 1 fail even if the bind is opened again.
  const uint64_t gen = generation_;
  for (bool v6 : {false, true}) {
    r.receivers.push_back([this, v6, gen](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          std::span<Endpoint> eps) -> Result<size_t> {
      return receive(v6, gen, bufs, sizes, eps);
    });
  }
  return r;
}

Status MemoryBind::Close() {
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    if (!open_) return OK();
    open_ = false;
    port = port_;
    ++generation_;  // receivers of this opening now fail
    cv_.notify_all();
  }
  net_->detach(port, this);
  return OK();
}

Status MemoryBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  return OK();
}

Status MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  uint16_t from;
  {
    std::lock_guard lock(mu_);
    if (!open_) return closedError();
    // The blackhole flag acts only while no interface is set for that family. Such a send reports
    // success but never reaches the network, so it isn't recorded either.
    const bool blackhole = ep.IsV6() ? blackhole6_ && ifindex6_ == 0 : blackhole4_ && ifindex4_ == 0;
    if (blackhole) return OK();
    from = port_;
  }
  if (!ep.IsValid()) return Error("invalid endpoint");
  for (const auto& b : bufs) net_->deliver(SentDatagram{from, ep, std::vector<uint8_t>(b.begin(), b.end())});
  return OK();
}

Result<Endpoint> MemoryBind::ParseEndpoint(std::string_view text) { return Endpoint::Parse(text); }

Status MemoryBind::BindSocketToInterface4(uint32_t ifindex, bool blackhole) {
  std::lock_guard lock(mu_);
  ifindex4_ = ifindex;
  blackhole4_ = blackhole;
  return OK();
}

Status MemoryBind::BindSocketToInterface6(uint32_t ifindex, bool blackhole) {
  std::lock_guard lock(mu_);
  ifindex6_ = ifindex;
  blackhole6_ = blackhole;
  return OK();
}

uint32_t MemoryBind::Mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

uint16_t MemoryBind::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void MemoryBind::push(std::vector<uint8_t> bytes, Endpoint from) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  (from.IsV6() ? queue6_ : queue4_).emplace_back(std::move(bytes), from);
  // Receivers of both families share this condition variable; waking just one could pick the wrong
  // family and leave the datagram waiting.
  cv_.notify_all();
}

Result<size_t> MemoryBind::receive(bool v6, uint64_t gen, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<Endpoint> eps) {
  const size_t max = std::min({bufs.size(), sizes.size(), eps.size(), BatchSize()});
  if (max == 0) return Error("no buffers to receive into");
  // `gen` is the opening the receiver belongs to, not the current one: a
  // close between the receiver's call and this lock must still end it.
  std::unique_lock lock(mu_);
  auto& q = v6 ? queue6_ : queue4_;
  cv_.wait(lock, [&] { return generation_ != gen || !q.empty(); });
  if (generation_ != gen) return closedError();
  size_t n = 0;
  while (n < max && !q.empty()) {
    auto& [bytes, from] = q.front();
    // A datagram longer than the buffer is cut to fit and the rest is lost.
    const size_t len = std::min(bytes.size(), bufs[n].size());
    if (len) std::memcpy(bufs[n].data(), bytes.data(), len);
    sizes[n] = len;
    eps[n] = from;
    eps[n].SetSrc(loopback(v6), 1);
    q.pop_front();
    ++n;
  }
  return n;
}

}  // namespace tavrio::conn
