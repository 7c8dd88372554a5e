// One receive function of the Linux bind: reads one socket with recvmmsg.
//
// Without UDP_GRO the datagrams land straight in the caller's buffers. With
// it, each message of a call is scattered over the caller's free slots, one
// datagram per slot, so that a bulk transfer's datagrams land where the
// caller wants them with no copy of ours. Each message gets as many slots
// as a large message of the expected datagram length (that of the last
// large message) held. Its datagrams stay in place when they have that
// length and the messages before it filled their slots; those of a message
// behind one that did not are moved up to close the gap. The rest
// (datagrams beyond a message's slots, of another length, or behind ones
// queued) is joined in the receiver's own buffers and cut into datagrams
// for the caller's slots, and what does not fit this call is returned
// first by the next one. That scratch is kCoalesceBuffers regions of
// 2 * kCoalesceBufferSize bytes (2 MiB of address space per receiver),
// mapped lazily: only pages a message has been written to become resident.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "conn/endpoint.h"
#include "conn/linux/bind_options.h"
#include "conn/linux/sockets.h"
#include "conn/linux/udp_gro.h"

namespace tavrio::conn::linux_impl {

// Datagrams the kernel did not coalesce take one buffer each, so fewer
// buffers mean more calls for such traffic (conn_bench: 8 buffers cost
// about 1.2x the plain path per datagram, 16 about 1.14x, 32 about 1.08x).
inline constexpr size_t kCoalesceBuffers = 16;
// A coalesced message is at most one IP datagram's payload.
inline constexpr size_t kCoalesceBufferSize = 64 * 1024;
// The most datagrams the kernel coalesces into one message.
inline constexpr size_t kMaxCoalescedSegments = 64;
// Messages at least this long set the datagram length the next call
// expects; shorter ones (acknowledgements, single datagrams) cost little to
// copy when they do not match it.
inline constexpr size_t kLargeMessage = 4096;

class UDPReceiver {
 public:
  // A receiver for the family's socket of `sockets`, coalescing when that
  // socket has UDP_GRO on. Fails when the scratch cannot be mapped.
  [[nodiscard]] static Result<std::shared_ptr<UDPReceiver>> New(std::shared_ptr<Sockets> sockets, bool v6,
                                                                size_t batch,
                                                                std::shared_ptr<LinuxBindCounters> counters);
  ~UDPReceiver();
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  // conn::ReceiveFunc.
  [[nodiscard]] Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<Endpoint> eps);

 private:
  UDPReceiver(std::shared_ptr<Sockets> sockets, bool v6, size_t batch,
              std::shared_ptr<LinuxBindCounters> counters);
  // Points message i at buffer (data, len) and resets what the kernel writes.
  void prepare(size_t i, uint8_t* data, size_t len);
  void countCall(int messages);
  [[nodiscard]] Result<size_t> receiveDirect(int fd, size_t max, std::span<const std::span<uint8_t>> bufs,
                                             std::span<size_t> sizes, std::span<Endpoint> eps);
  [[nodiscard]] Result<size_t> receiveCoalesced(int fd, size_t max, std::span<const std::span<uint8_t>> bufs,
                                                std::span<size_t> sizes, std::span<Endpoint> eps);
  // Message i's room in the scratch is a region of two buffers: the second
  // (its tail) takes what lands beyond its slots, the first takes the
  // slots' share, in front of the tail, when the message has to be joined.
  uint8_t* tail(size_t i) const { return scratch_ + (2 * i + 1) * kCoalesceBufferSize; }
  // Points message i at `slots` (each cut to the expected length), then at
  // its tail.
  void prepareScattered(size_t i, std::span<const std::span<uint8_t>> slots);
  // Hands out message i, `len` bytes of datagrams of `segment` bytes (0:
  // one datagram) received over the `slots` slots from `first` on: the
  // datagrams that can stay in slots move to the cursor `at` (their sizes
  // and sender set, `at` advanced); the rest is queued in pending_.
  void takeScattered(size_t i, size_t len, size_t segment, const Endpoint& from, size_t first, size_t slots,
                     std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> eps,
                     size_t& at);

  const std::shared_ptr<Sockets> s_;
  const bool v6_;
  const size_t batch_;
  const bool coalesce_;
  const std::shared_ptr<LinuxBindCounters> counters_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<iovec> scatter_;  // per message: its slots, then its tail
  size_t expected_ = 0;         // datagram length of the last large message
  size_t expectedCount_ = 0;    // the most datagrams a message of that length held
  std::vector<sockaddr_storage> names_;
  std::vector<uint8_t> control_;
  uint8_t* scratch_ = nullptr;  // kCoalesceBuffers regions, when coalescing
  CoalescedQueue pending_;
};

}  // namespace tavrio::conn::linux_impl
