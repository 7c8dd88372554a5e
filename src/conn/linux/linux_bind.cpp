// conn::Bind on Linux UDP sockets with recvmmsg / sendmmsg, segmentation
// offload on send and receive coalescing where the kernel offers them.
#include "conn/linux_bind.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "conn/linux/bind_options.h"
#include "conn/linux/sockets.h"
#include "conn/linux/udp_gro.h"
#include "conn/linux/udp_gso.h"
#include "conn/linux/udp_receiver.h"
#include "conn/linux/udp_sender.h"
#include "conn/linux/udp_socket.h"

namespace tavrio::conn {
namespace {

using linux_impl::ClosedErr;
using linux_impl::Sockets;
using linux_impl::SysError;

// The IPv4 form of an IPv4-mapped IPv6 destination, which an IPv6-only
// socket cannot reach.
Endpoint unmap(const Endpoint& ep) {
  const auto& b = ep.DstIP().bytes;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ep.IsV6() || std::memcmp(b.data(), kPrefix, 12) != 0) return ep;
  Endpoint v4(IPAddr::V4({b[12], b[13], b[14], b[15]}), ep.DstPort());
  return v4;
}

class LinuxBind final : public Bind {
 public:
  explicit LinuxBind(LinuxBindOptions o)
      : opts_(std::move(o)), batch_(std::max<size_t>(opts_.batchSize, 1)) {}
  ~LinuxBind() override { (void)Close(); }

  Result<OpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (cur_) return Error("bind is already open");
    auto s = std::make_shared<Sockets>();
    s->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) return SysError("eventfd");
    uint16_t actual = port;
    // With port 0 the IPv4 socket picks the port; the IPv6 socket must get
    // the same one, which another program may hold: try again a few times.
    for (int attempt = 0;; ++attempt) {
      int err4 = 0, err6 = 0;
      auto fd4 = linux_impl::OpenUDP(AF_INET, port, &err4);
      if (!fd4 && err4 != EAFNOSUPPORT) return fd4.error();
      actual = port;
      if (fd4 && port == 0) {
        auto p = linux_impl::BoundPort(fd4->Get());
        if (!p) return p.error();
        actual = *p;
      }
      auto fd6 = linux_impl::OpenUDP(AF_INET6, actual, &err6);
      if (!fd6 && err6 == EADDRINUSE && port == 0 && fd4 && attempt < 100) continue;
      if (!fd6 && err6 != EAFNOSUPPORT) return fd6.error();
      if (!fd4 && !fd6) return fd6.error();
      if (fd4) s->fd4 = std::move(*fd4);
      if (fd6) {
        s->fd6 = std::move(*fd6);
        if (!fd4 && port == 0) {
          auto p = linux_impl::BoundPort(s->fd6.Get());
          if (!p) return p.error();
          actual = *p;
        }
      }
      break;
    }
    if (auto st = applyLocked(*s); !st) return st.error();
    enableOffloads(*s);
    OpenResult r;
    r.port = actual;
    for (bool v6 : {false, true}) {
      if (!(v6 ? s->fd6 : s->fd4)) continue;
      auto rc = linux_impl::UDPReceiver::New(s, v6, batch_, opts_.counters);
      if (!rc) return rc.error();
      r.receivers.push_back([rc = *rc](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<Endpoint> eps) { return rc->Receive(bufs, sizes, eps); });
    }
    cur_ = std::move(s);
    return r;
  }

  Status Close() override {
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(cur_);
    }
    if (s) s->close();
    return OK();
  }

  Status SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    if (!cur_) return OK();
    std::shared_lock sl(cur_->mu);
    for (int fd : {cur_->fd4.Get(), cur_->fd6.Get()}) {
      if (fd < 0) continue;
      if (auto st = linux_impl::SetSocketMark(fd, mark); !st) return st;
    }
    return OK();
  }

  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& epIn) override {
    const Endpoint ep = unmap(epIn);
    std::shared_ptr<Sockets> s;
    bool drop;
    uint32_t pinned;
    {
      std::lock_guard lock(mu_);
      s = cur_;
      drop = ep.IsV6() ? blackhole6_ && ifindex6_ == 0 : blackhole4_ && ifindex4_ == 0;
      pinned = ep.IsV6() ? ifindex6_ : ifindex4_;
    }
    if (!s) return ClosedErr();
    if (!ep.IsValid()) return Error("invalid endpoint");
    if (drop) return OK();
    std::shared_lock lock(s->mu);
    if (s->closed) return ClosedErr();
    const int fd = (ep.IsV6() ? s->fd6 : s->fd4).Get();
    if (fd < 0) return Error("no socket for address family");
    linux_impl::SendTarget t;
    t.sockets = s.get();
    t.fd = fd;
    t.ep = &ep;
    // A source address learnt on another interface than the one the socket
    // is pinned to (the uplink changed) would draw the answers to that
    // interface, where the pinned socket never sees them: the kernel
    // chooses one of the pinned interface instead.
    const bool sourceElsewhere = pinned != 0 && ep.SrcIfindex() != 0 && ep.SrcIfindex() != pinned;
    t.withSource = ep.SrcIP().IsValid() && ep.SrcIP().is6 == ep.IsV6() && !sourceElsewhere;
    t.segment = ep.IsV6() ? &s->segment6 : &s->segment4;
    t.segmentLimit = ep.IsV6() ? &s->segmentLimit6 : &s->segmentLimit4;
    t.batch = batch_;
    t.counters = opts_.counters.get();
    size_t sent = 0;
    int err = 0;
    auto st = linux_impl::SendDatagrams(t, bufs, &sent, &err);
    if (!st && t.withSource && (err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH)) {
      // The remembered source address may be gone (address removed, route
      // moved); let the kernel choose one for the datagrams not yet sent.
      t.withSource = false;
      return linux_impl::SendDatagrams(t, bufs.subspan(sent), &sent, &err);
    }
    return st;
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override { return Endpoint::Parse(text); }

  size_t BatchSize() const override { return batch_; }

  Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) override {
    return pin(false, ifindex, blackhole);
  }
  Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) override {
    return pin(true, ifindex, blackhole);
  }

 private:
  Status pin(bool v6, uint32_t ifindex, bool blackhole) {
    std::lock_guard lock(mu_);
    const bool moved = (v6 ? ifindex6_ : ifindex4_) != ifindex;
    (v6 ? ifindex6_ : ifindex4_) = ifindex;
    (v6 ? blackhole6_ : blackhole4_) = blackhole;
    if (!cur_) return OK();
    // Another interface, another path: it may take longer segments.
    if (moved) (v6 ? cur_->segmentLimit6 : cur_->segmentLimit4).store(0, std::memory_order_relaxed);
    std::shared_lock sl(cur_->mu);
    const int fd = (v6 ? cur_->fd6 : cur_->fd4).Get();
    if (fd < 0) return OK();
    return linux_impl::PinToInterface(fd, ifindex);
  }

  // Applies the remembered mark and pins to a fresh opening.
  Status applyLocked(Sockets& s) {
    if (mark_) {
      for (int fd : {s.fd4.Get(), s.fd6.Get()}) {
        if (fd < 0) continue;
        if (auto st = linux_impl::SetSocketMark(fd, mark_); !st) return st;
      }
    }
    if (ifindex4_ && s.fd4) {
      if (auto st = linux_impl::PinToInterface(s.fd4.Get(), ifindex4_); !st) return st;
    }
    if (ifindex6_ && s.fd6) {
      if (auto st = linux_impl::PinToInterface(s.fd6.Get(), ifindex6_); !st) return st;
    }
    return OK();
  }

  // Turns on the offloads the kernel offers and the options allow. Either
  // is an optimisation only: without it the plain paths run.
  void enableOffloads(Sockets& s) {
    for (bool v6 : {false, true}) {
      const int fd = (v6 ? s.fd6 : s.fd4).Get();
      if (fd < 0) continue;
      if (opts_.onSocket) opts_.onSocket(fd, v6 ? AF_INET6 : AF_INET);
      const bool segment = opts_.segmentation && linux_impl::SegmentationAvailable(fd);
      (v6 ? s.segment6 : s.segment4).store(segment);
      (v6 ? s.coalesce6 : s.coalesce4) = opts_.coalescing && linux_impl::EnableCoalescing(fd);
    }
  }

  const LinuxBindOptions opts_;
  const size_t batch_;
  std::mutex mu_;
  std::shared_ptr<Sockets> cur_;
  uint32_t mark_ = 0;
  uint32_t ifindex4_ = 0, ifindex6_ = 0;
  bool blackhole4_ = false, blackhole6_ = false;
};

}  // namespace

std::unique_ptr<Bind> NewLinuxBindWithOptions(LinuxBindOptions options) {
  return std::make_unique<LinuxBind>(std::move(options));
}

std::unique_ptr<Bind> NewLinuxBind(size_t batchSize) {
  LinuxBindOptions o;
  o.batchSize = batchSize;
  return NewLinuxBindWithOptions(std::move(o));
}

}  // namespace tavrio::conn
