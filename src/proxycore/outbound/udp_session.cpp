/*
 * Resolves a destination, connects a non-blocking UDP socket to its first address and exchanges
 * datagrams through the event loop. Work starts in a posted task; Start then opens the socket and
 * sends what Send queued meanwhile, in order. ready_ means the descriptor is registered with the
 * loop, and failed_ is final. Resolution, set-up and receive errors end in Fail, which reports at
 * most one.
 */
#include "proxycore/outbound/udp_session.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/sys_error.h"
#include "proxycore/outbound/endpoint.h"

namespace tavrio::proxycore {
namespace {

// Errors that leave the socket usable; on the sending side the datagram is simply lost.
bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS; }

}  // namespace

UdpSession::UdpSession(const OutboundEnv& env, Destination dest, DatagramHandler& handler)
    : env_(env), dest_(std::move(dest)), handler_(handler) {
  // Posted so that the handler gets no call from inside this constructor. The task and the
  // resolver's answer may both come after the session is gone, hence the watch in each.
  env_.loop->Post([this, alive = life_.Watch()] {
    if (alive.expired()) return;
    AddressesOf(env_, dest_, [this, alive](Result<OutboundEnv::Addresses> r) {
      if (alive.expired() || failed_) return;
      if (!r.ok()) {
        Fail(Error::Wrap("direct: udp", r.error()));
        return;
      }
      Start(std::move(*r));
    });
  });
}

UdpSession::~UdpSession() {
  if (ready_) env_.loop->Remove(fd_.Get());
}

void UdpSession::Start(OutboundEnv::Addresses addrs) {
  const std::string what = "direct: udp to " + HostPort(dest_);
  sockaddr_storage sa{};
  int family = 0;
  const socklen_t len = ToSockaddr(addrs.front(), dest_.port, sa, family);
  if (len == 0) {
    Fail(Error(what + ": not an IPv4 or IPv6 address"));
    return;
  }
  fd_.Reset(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_) {
    Fail(SysError(what));
    return;
  }
  // Has to come before connect, which is when a UDP socket gets its route and local address.
  if (env_.protect) {
    if (Status s = env_.protect(fd_.Get(), family); !s.ok()) {
      Fail(Error::Wrap(what, s.error()));
      return;
    }
  }
  if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    Fail(SysError(what));
    return;
  }
  if (Status s = env_.loop->Add(fd_.Get(), EPOLLIN, [this](uint32_t) { OnReadable(); }); !s.ok()) {
    Fail(Error::Wrap(what, s.error()));
    return;
  }
  // Set before the queue is sent, or Send would put the datagrams back in waiting_.
  ready_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& d : waiting) Send(d);
}

void UdpSession::Send(std::span<const uint8_t> payload) {
  if (failed_) return;
  if (!ready_) {
    // The first 64 are kept; a 65th is dropped.
    if (waiting_.size() < kMaxWaiting) waiting_.emplace_back(payload.begin(), payload.end());
    return;
  }
  if (::send(fd_.Get(), payload.data(), payload.size(), MSG_NOSIGNAL) >= 0 || Transient(errno)) return;
  // An ICMP error from an earlier datagram (ECONNREFUSED …) shows here too;
  // it is reported when the socket next becomes readable.
}

void UdpSession::OnReadable() {
  // 65,536 bytes exceed what UDP's 16-bit length field allows, so no datagram is cut short.
  std::vector<uint8_t> buf(64 * 1024);
  // At most 64 datagrams per event, so that a busy peer cannot hold up the loop's other work.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    // Only negative results are errors: 0 is an empty datagram, not an end of stream, and is
    // handed on.
    if (n < 0) {
      if (Transient(errno)) return;
      Fail(SysError("direct: udp to " + HostPort(dest_)));
      return;
    }
    const auto alive = life_.Watch();
    handler_.OnDatagram({buf.data(), static_cast<size_t>(n)});
    if (alive.expired()) return;
  }
}

void UdpSession::Fail(const Error& err) {
  if (failed_) return;
  failed_ = true;
  // Removed from the loop before the descriptor is closed, since its number may then be reused for
  // another socket. The handler is called last because it may destroy this session.
  if (ready_) env_.loop->Remove(fd_.Get());
  ready_ = false;
  fd_.Reset();
  waiting_.clear();
  handler_.OnError(err);
}

}  // namespace tavrio::proxycore
