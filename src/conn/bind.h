// The network side of a tunnel: a pair of UDP sockets (IPv4 and IPv6) opened
// on one port, read in batches and written in batches to one endpoint.
//
// Implementations: the Linux socket bind (conn/linux_bind.h, recvmmsg /
// sendmmsg, SO_BINDTODEVICE pinning) and an in-memory bind for tests
// (conn/memory_bind.h).
//
// Thread-safety: every operation may be called from any thread. The receive
// functions returned by Open are each called by one thread at a time. Close
// makes blocked and later receive calls fail with an error carrying
// conn::ClosedError; Send after Close fails the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conn/endpoint.h"

namespace tavrio::conn {

// Payload of errors caused by a closed bind ("use of closed network connection").
struct ClosedError {};
// Payload of errors worth retrying (e.g. ENOBUFS, EINTR on a read).
struct TemporaryError {};

bool IsClosed(const Error& err);
bool IsTemporary(const Error& err);

// Blocks until at least one datagram arrives, then fills up to
// min(bufs.size(), sizes.size(), eps.size(), BatchSize()) slots: datagram i
// in bufs[i] (truncated to its size), its length in sizes[i] and its source
// in eps[i] (with the local address it arrived on as the endpoint's source).
// Returns the number of datagrams.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes,
                                                 std::span<Endpoint> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> receivers;  // one per open socket family
  uint16_t port = 0;                   // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on `port` (0 = a free port, the same for both families
  // when possible). A family that is not available on the host is skipped;
  // failing both is an error. Fails when already open.
  [[nodiscard]] virtual Result<OpenResult> Open(uint16_t port) = 0;

  // Closes the sockets; blocked receivers return ClosedError. Idempotent.
  [[nodiscard]] virtual Status Close() = 0;

  // Applies the firewall mark (SO_MARK) to the open sockets and remembers it
  // for later Opens. 0 removes the mark.
  [[nodiscard]] virtual Status SetMark(uint32_t mark) = 0;

  // Sends every datagram of `bufs` to `ep`, in order, using the socket of
  // the endpoint's family (and the endpoint's source address when known).
  // Errors: ClosedError, "no socket for address family" when that family is
  // not open, or the system error of the first datagram that failed.
  [[nodiscard]] virtual Status Send(std::span<const std::span<const uint8_t>> bufs,
                                    const Endpoint& ep) = 0;

  // Parses "host:port" into an endpoint (numeric addresses only).
  [[nodiscard]] virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;

  // Largest batch a receive function fills or Send passes to one system call.
  virtual size_t BatchSize() const = 0;

  // Pins the IPv4 / IPv6 socket to interface `ifindex` (0 removes the pin).
  // With `blackhole` set and `ifindex` 0, sends on that family are dropped
  // (Send reports success) instead of following the routing table into the
  // tunnel itself. The setting is kept across Close/Open.
  [[nodiscard]] virtual Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) = 0;
  [[nodiscard]] virtual Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) = 0;
};

}  // namespace tavrio::conn
