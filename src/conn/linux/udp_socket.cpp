#include "conn/linux/udp_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "conn/bind.h"
#include "base/sys_error.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tavrio::conn::linux_impl {

Error SysError(const std::string& what, int err) {
  const std::string text = what + ": " + ErrnoText(err);
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Error::WithPayload(text, TemporaryError{});
    default:
      return Error(text);
  }
}

Result<UniqueFd> OpenUDP(int family, uint16_t port, int* errOut) {
  *errOut = 0;
  const char* net = family == AF_INET ? "udp4" : "udp6";
  auto fail = [&](const char* step) -> Error {
    const int e = errno;
    *errOut = e;
    return SysError(fmt::format("listen {} :{}: {}", net, port, step), e);
  };
  UniqueFd owned(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!owned) return fail("socket");
  const int fd = owned.Get();
  const int one = 1;
  // Datagrams longer than the path's MTU (a full-size packet behind S4 and
  // Salamander's padding on a 1500-byte link) must still leave, fragmented,
  // whatever the system's default is. IPv4: never set "don't fragment", so
  // the kernel fragments what exceeds the first link and routers what
  // exceeds a later one, without relying on ICMP "fragmentation needed"
  // that firewalls often drop (UDP leaves this way on other platforms too).
  // IPv6 has no fragmenting routers: the kernel fragments by the path MTU it
  // learns from "packet too big" messages ("want"; "do" would refuse).
  const int pmtu4 = IP_PMTUDISC_DONT, pmtu6 = IPV6_PMTUDISC_WANT;
  if (family == AF_INET) {
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu4, sizeof pmtu4) != 0) {
      return fail("setsockopt");
    }
  } else {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu6, sizeof pmtu6) != 0) {
      return fail("setsockopt");
    }
  }
  // Large buffers absorb bursts between batched reads; privileged processes
  // may exceed the system limit, others get what the limit allows.
  const int size = 7 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  return owned;
}

Result<uint16_t> BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysError("getsockname");
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Status PinToInterface(int fd, uint32_t ifindex) {
  const int idx = static_cast<int>(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) == 0) return OK();
  if (errno != ENOPROTOOPT) return SysError(fmt::format("bind socket to interface {}", ifindex));
  // Kernels before 5.7 only take the name.
  if (ifindex == 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "", 0) != 0) return SysError("unbind socket from interface");
    return OK();
  }
  char name[IF_NAMESIZE];
  if (!if_indextoname(ifindex, name)) return SysError(fmt::format("bind socket to interface {}", ifindex));
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return SysError(fmt::format("bind socket to interface {}", ifindex));
  }
  return OK();
}

Status SetSocketMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return SysError("set fwmark");
  return OK();
}

}  // namespace tavrio::conn::linux_impl
