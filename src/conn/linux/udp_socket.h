// Helpers for the Linux bind's UDP sockets: opening one family's socket with
// the options the bind relies on, interface pinning and errno errors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavrio::conn::linux_impl {

// An error "<what>: <strerror>", marked temporary for errors worth retrying.
Error SysError(const std::string& what, int err = errno);

// Opens a non-blocking UDP socket of `family` (AF_INET / AF_INET6, the
// latter IPv6-only) with arrival-address reporting and path-MTU discovery
// set so that datagrams longer than the path's MTU leave fragmented (IPv4:
// IP_PMTUDISC_DONT, IPv6: IPV6_PMTUDISC_WANT), bound to the wildcard
// address and `port`. Returns the descriptor; the errno is kept in the
// error's text and in *errOut.
[[nodiscard]] Result<UniqueFd> OpenUDP(int family, uint16_t port, int* errOut);

// The port a socket is bound to.
[[nodiscard]] Result<uint16_t> BoundPort(int fd);

// Pins the socket to an interface by index (0 removes the pin).
[[nodiscard]] Status PinToInterface(int fd, uint32_t ifindex);

// SO_MARK.
[[nodiscard]] Status SetSocketMark(int fd, uint32_t mark);

}  // namespace tavrio::conn::linux_impl
