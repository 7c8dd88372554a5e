// conn::Bind on Linux UDP sockets with recvmmsg / sendmmsg.
#include "conn/linux_bind.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "conn/linux/udp_socket.h"

namespace tavrio::conn {
namespace {

using linux_impl::SysError;

Error closedError() { return Error::WithPayload("use of closed network connection", ClosedError{}); }

constexpr size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo));

// The descriptors of one Open. Receivers keep it alive; Close marks it
// closed, wakes every poller and then closes the descriptors once no
// operation is inside.
struct Sockets {
  std::shared_mutex mu;
  std::atomic<bool> closed{false};
  int fd4 = -1, fd6 = -1;
  int wake = -1;

  ~Sockets() {
    for (int fd : {fd4, fd6, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close() {
    if (closed.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    std::unique_lock lock(mu);
    for (int* fd : {&fd4, &fd6}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // Waits until fd is ready for `events`; false when closed meanwhile.
  bool wait(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return !closed && !fds[1].revents;
  }
};

// Per-receiver scratch, reused across calls (one caller at a time).
struct RecvScratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> names;
  std::vector<uint8_t> control;
  void resize(size_t n) {
    msgs.resize(n);
    iovs.resize(n);
    names.resize(n);
    control.resize(n * kControlSize);
  }
};

// The IPv4 form of an IPv4-mapped IPv6 destination, which an IPv6-only
// socket cannot reach.
Endpoint unmap(const Endpoint& ep) {
  const auto& b = ep.DstIP().bytes;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ep.IsV6() || std::memcmp(b.data(), kPrefix, 12) != 0) return ep;
  Endpoint v4(IPAddr::V4({b[12], b[13], b[14], b[15]}), ep.DstPort());
  return v4;
}

void readSource(msghdr& h, Endpoint& ep) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &pi.ipi_addr, 4);
      ep.SetSrc(IPAddr::V4(a), static_cast<uint32_t>(pi.ipi_ifindex));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &pi.ipi6_addr, 16);
      ep.SetSrc(IPAddr::V6(a), pi.ipi6_ifindex);
    }
  }
}

Result<size_t> receiveBatch(Sockets& s, bool v6, size_t batch, RecvScratch& sc,
                            std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<Endpoint> eps) {
  const size_t max = std::min({bufs.size(), sizes.size(), eps.size(), batch});
  if (max == 0) return Error("no buffers to receive into");
  std::shared_lock lock(s.mu);
  if (s.closed) return closedError();
  const int fd = v6 ? s.fd6 : s.fd4;
  sc.resize(max);
  for (size_t i = 0; i < max; ++i) {
    sc.iovs[i] = {bufs[i].data(), bufs[i].size()};
    msghdr& h = sc.msgs[i].msg_hdr;
    h = {};
    h.msg_name = &sc.names[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &sc.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = sc.control.data() + i * kControlSize;
    h.msg_controllen = kControlSize;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, sc.msgs.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        msghdr& h = sc.msgs[i].msg_hdr;
        sizes[i] = std::min<size_t>(sc.msgs[i].msg_len, bufs[i].size());
        eps[i] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sc.names[i]));
        readSource(h, eps[i]);
      }
      return static_cast<size_t>(n);
    }
    if (n == 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError(v6 ? "read udp6" : "read udp4");
    if (!s.wait(fd, POLLIN)) return closedError();
  }
}

class LinuxBind final : public Bind {
 public:
  explicit LinuxBind(size_t batch) : batch_(std::max<size_t>(batch, 1)) {}
  ~LinuxBind() override { (void)Close(); }

  Result<OpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (cur_) return Error("bind is already open");
    auto s = std::make_shared<Sockets>();
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return SysError("eventfd");
    uint16_t actual = port;
    // With port 0 the IPv4 socket picks the port; the IPv6 socket must get
    // the same one, which another program may hold: try again a few times.
    for (int attempt = 0;; ++attempt) {
      int err4 = 0, err6 = 0;
      auto fd4 = linux_impl::OpenUDP(AF_INET, port, &err4);
      if (!fd4 && err4 != EAFNOSUPPORT) return fd4.error();
      actual = port;
      if (fd4 && port == 0) {
        auto p = linux_impl::BoundPort(*fd4);
        if (!p) {
          ::close(*fd4);
          return p.error();
        }
        actual = *p;
      }
      auto fd6 = linux_impl::OpenUDP(AF_INET6, actual, &err6);
      if (!fd6 && err6 == EADDRINUSE && port == 0 && fd4 && attempt < 100) {
        ::close(*fd4);
        continue;
      }
      if (!fd6 && err6 != EAFNOSUPPORT) {
        if (fd4) ::close(*fd4);
        return fd6.error();
      }
      if (!fd4 && !fd6) return fd6.error();
      if (fd4) s->fd4 = *fd4;
      if (fd6) {
        s->fd6 = *fd6;
        if (!fd4 && port == 0) {
          auto p = linux_impl::BoundPort(*fd6);
          if (!p) return p.error();
          actual = *p;
        }
      }
      break;
    }
    if (auto st = applyLocked(*s); !st) return st.error();
    OpenResult r;
    r.port = actual;
    for (bool v6 : {false, true}) {
      if ((v6 ? s->fd6 : s->fd4) < 0) continue;
      auto scratch = std::make_shared<RecvScratch>();
      r.receivers.push_back([s, v6, scratch, batch = batch_](std::span<const std::span<uint8_t>> bufs,
                                                             std::span<size_t> sizes, std::span<Endpoint> eps) {
        return receiveBatch(*s, v6, batch, *scratch, bufs, sizes, eps);
      });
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
    for (int fd : {cur_->fd4, cur_->fd6}) {
      if (fd < 0) continue;
      if (auto st = linux_impl::SetSocketMark(fd, mark); !st) return st;
    }
    return OK();
  }

  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& epIn) override {
    const Endpoint ep = unmap(epIn);
    std::shared_ptr<Sockets> s;
    bool drop;
    {
      std::lock_guard lock(mu_);
      s = cur_;
      drop = ep.IsV6() ? blackhole6_ && ifindex6_ == 0 : blackhole4_ && ifindex4_ == 0;
    }
    if (!s) return closedError();
    if (!ep.IsValid()) return Error("invalid endpoint");
    if (drop) return OK();
    std::shared_lock lock(s->mu);
    if (s->closed) return closedError();
    const int fd = ep.IsV6() ? s->fd6 : s->fd4;
    if (fd < 0) return Error("no socket for address family");
    const bool withSource = ep.SrcIP().IsValid() && ep.SrcIP().is6 == ep.IsV6();
    int err = 0;
    auto st = sendAll(*s, fd, bufs, ep, withSource, &err);
    if (!st && withSource && (err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH)) {
      // The remembered source address may be gone (address removed, route
      // moved); let the kernel choose one instead.
      return sendAll(*s, fd, bufs, ep, false, &err);
    }
    return st;
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override { return Endpoint::Parse(text); }

  size_t BatchSize() const override { return batch_; }

  Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) override { return pin(false, ifindex, blackhole); }
  Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) override { return pin(true, ifindex, blackhole); }

 private:
  Status pin(bool v6, uint32_t ifindex, bool blackhole) {
    std::lock_guard lock(mu_);
    (v6 ? ifindex6_ : ifindex4_) = ifindex;
    (v6 ? blackhole6_ : blackhole4_) = blackhole;
    if (!cur_) return OK();
    std::shared_lock sl(cur_->mu);
    const int fd = v6 ? cur_->fd6 : cur_->fd4;
    if (fd < 0) return OK();
    return linux_impl::PinToInterface(fd, ifindex);
  }

  // Applies the remembered mark and pins to a fresh opening.
  Status applyLocked(Sockets& s) {
    if (mark_) {
      for (int fd : {s.fd4, s.fd6}) {
        if (fd < 0) continue;
        if (auto st = linux_impl::SetSocketMark(fd, mark_); !st) return st;
      }
    }
    if (ifindex4_ && s.fd4 >= 0) {
      if (auto st = linux_impl::PinToInterface(s.fd4, ifindex4_); !st) return st;
    }
    if (ifindex6_ && s.fd6 >= 0) {
      if (auto st = linux_impl::PinToInterface(s.fd6, ifindex6_); !st) return st;
    }
    return OK();
  }

  Status sendAll(Sockets& s, int fd, std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep,
                 bool withSource, int* errOut) {
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    sockaddr_storage dst;
    const socklen_t dstLen = ep.ToSockaddr(&dst);
    alignas(cmsghdr) uint8_t control[kControlSize];
    size_t controlLen = 0;
    if (withSource) {
      std::memset(control, 0, sizeof control);
      auto* c = reinterpret_cast<cmsghdr*>(control);
      if (ep.IsV6()) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        std::memcpy(&pi.ipi6_addr, ep.SrcIP().bytes.data(), 16);
        // Link-local sources only mean something together with their link.
        if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) pi.ipi6_ifindex = ep.SrcIfindex();
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        controlLen = CMSG_SPACE(sizeof(in6_pktinfo));
      } else {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        std::memcpy(&pi.ipi_spec_dst, ep.SrcIP().bytes.data(), 4);
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        controlLen = CMSG_SPACE(sizeof(in_pktinfo));
      }
    }
    size_t done = 0;
    while (done < bufs.size()) {
      const size_t n = std::min(bufs.size() - done, batch_);
      msgs.assign(n, mmsghdr{});
      iovs.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const auto& b = bufs[done + i];
        iovs[i] = {const_cast<uint8_t*>(b.data()), b.size()};
        msghdr& h = msgs[i].msg_hdr;
        h.msg_name = &dst;
        h.msg_namelen = dstLen;
        h.msg_iov = &iovs[i];
        h.msg_iovlen = 1;
        if (controlLen) {
          h.msg_control = control;
          h.msg_controllen = controlLen;
        }
      }
      const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        if (!s.wait(fd, POLLOUT)) return closedError();
        continue;
      }
      *errOut = errno;
      return SysError(fmt::format("sendmmsg to {}", ep.DstToString()), *errOut);
    }
    return OK();
  }

  const size_t batch_;
  std::mutex mu_;
  std::shared_ptr<Sockets> cur_;
  uint32_t mark_ = 0;
  uint32_t ifindex4_ = 0, ifindex6_ = 0;
  bool blackhole4_ = false, blackhole6_ = false;
};

}  // namespace

std::unique_ptr<Bind> NewLinuxBind(size_t batchSize) { return std::make_unique<LinuxBind>(batchSize); }

}  // namespace tavrio::conn
