// One receive function of the Linux bind: reads one socket with recvmmsg.
//
// Without UDP_GRO the datagrams land straight in the caller's buffers. With
// it, messages land in the receiver's own large buffers and are cut into
// datagrams for the caller's slots; datagrams that do not fit this call are
// returned first by the next one. That scratch is kCoalesceBuffers buffers
// of kCoalesceBufferSize bytes (1 MiB of address space per receiver),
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

  const std::shared_ptr<Sockets> s_;
  const bool v6_;
  const size_t batch_;
  const bool coalesce_;
  const std::shared_ptr<LinuxBindCounters> counters_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<uint8_t> control_;
  uint8_t* scratch_ = nullptr;  // kCoalesceBuffers * kCoalesceBufferSize, when coalescing
  CoalescedQueue pending_;
};

}  // namespace tavrio::conn::linux_impl
