#include "conn/linux/udp_receiver.h"

#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "conn/linux/udp_cmsg.h"
#include "conn/linux/udp_socket.h"

namespace tavrio::conn::linux_impl {
namespace {
constexpr size_t kScratchBytes = kCoalesceBuffers * kCoalesceBufferSize;
}  // namespace

UDPReceiver::UDPReceiver(std::shared_ptr<Sockets> sockets, bool v6, size_t batch,
                         std::shared_ptr<LinuxBindCounters> counters)
    : s_(std::move(sockets)),
      v6_(v6),
      batch_(std::max<size_t>(batch, 1)),
      coalesce_(v6 ? s_->coalesce6 : s_->coalesce4),
      counters_(std::move(counters)) {
  const size_t n = coalesce_ ? std::min(batch_, kCoalesceBuffers) : batch_;
  msgs_.resize(n);
  iovs_.resize(n);
  names_.resize(n);
  control_.resize(n * kRecvControlSize);
}

Result<std::shared_ptr<UDPReceiver>> UDPReceiver::New(std::shared_ptr<Sockets> sockets, bool v6, size_t batch,
                                                      std::shared_ptr<LinuxBindCounters> counters) {
  std::shared_ptr<UDPReceiver> r(new UDPReceiver(std::move(sockets), v6, batch, std::move(counters)));
  if (r->coalesce_) {
    void* p = ::mmap(nullptr, kScratchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return SysError("map receive buffers");
    r->scratch_ = static_cast<uint8_t*>(p);
  }
  return r;
}

UDPReceiver::~UDPReceiver() {
  if (scratch_) ::munmap(scratch_, kScratchBytes);
}

void UDPReceiver::prepare(size_t i, uint8_t* data, size_t len) {
  iovs_[i] = {data, len};
  msghdr& h = msgs_[i].msg_hdr;
  h = {};
  h.msg_name = &names_[i];
  h.msg_namelen = sizeof(sockaddr_storage);
  h.msg_iov = &iovs_[i];
  h.msg_iovlen = 1;
  h.msg_control = control_.data() + i * kRecvControlSize;
  h.msg_controllen = kRecvControlSize;
}

void UDPReceiver::countCall(int messages) {
  if (!counters_) return;
  counters_->recvCalls.fetch_add(1, std::memory_order_relaxed);
  counters_->recvMessages.fetch_add(static_cast<uint64_t>(messages), std::memory_order_relaxed);
}

Result<size_t> UDPReceiver::Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<Endpoint> eps) {
  const size_t max = std::min({bufs.size(), sizes.size(), eps.size(), batch_});
  if (max == 0) return Error("no buffers to receive into");
  std::shared_lock lock(s_->mu);
  if (s_->closed) {
    pending_.Clear();
    return ClosedErr();
  }
  const int fd = (v6_ ? s_->fd6 : s_->fd4).Get();
  if (coalesce_) return receiveCoalesced(fd, max, bufs, sizes, eps);
  return receiveDirect(fd, max, bufs, sizes, eps);
}

Result<size_t> UDPReceiver::receiveDirect(int fd, size_t max, std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes, std::span<Endpoint> eps) {
  for (size_t i = 0; i < max; ++i) prepare(i, bufs[i].data(), bufs[i].size());
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      countCall(n);
      for (int i = 0; i < n; ++i) {
        sizes[i] = std::min<size_t>(msgs_[i].msg_len, bufs[i].size());
        eps[i] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&names_[i]));
        (void)ReadReceivedCmsgs(msgs_[i].msg_hdr, eps[i]);
      }
      return static_cast<size_t>(n);
    }
    if (n == 0 || errno == EINTR) continue;
    if (errno != EAGAIN) return SysError(v6_ ? "read udp6" : "read udp4");
    if (!s_->wait(fd, POLLIN)) return ClosedErr();
  }
}

Result<size_t> UDPReceiver::receiveCoalesced(int fd, size_t max, std::span<const std::span<uint8_t>> bufs,
                                             std::span<size_t> sizes, std::span<Endpoint> eps) {
  bufs = bufs.first(max);
  // Datagrams left from the last call come first. Only once they are all
  // handed out is the scratch free for the next read.
  size_t filled = pending_.Drain(bufs, sizes, eps, 0);
  if (filled == max) return filled;
  for (;;) {
    const size_t want = std::min(msgs_.size(), max - filled);
    for (size_t i = 0; i < want; ++i) prepare(i, scratch_ + i * kCoalesceBufferSize, kCoalesceBufferSize);
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      countCall(n);
      for (int i = 0; i < n; ++i) {
        Endpoint from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&names_[i]));
        const ReceivedInfo info = ReadReceivedCmsgs(msgs_[i].msg_hdr, from);
        size_t len = msgs_[i].msg_len;
        // A coalesced buffer larger than the scratch (gro_max_size raised
        // beyond 64 KiB) arrives cut: hand out only the whole datagrams.
        if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) && info.segment > 0) len -= len % info.segment;
        const std::span<const uint8_t> data(scratch_ + i * kCoalesceBufferSize, len);
        if (counters_ && SegmentCount(data.size(), info.segment) > 1) {
          counters_->coalescedMessages.fetch_add(1, std::memory_order_relaxed);
        }
        pending_.Push(data, info.segment, from);
      }
      return filled + pending_.Drain(bufs, sizes, eps, filled);
    }
    if (n == 0 || errno == EINTR) continue;
    // Datagrams already in the caller's slots go out now; an error recurs
    // on the next call, a wait is not needed.
    if (filled > 0) return filled;
    if (errno != EAGAIN) return SysError(v6_ ? "read udp6" : "read udp4");
    if (!s_->wait(fd, POLLIN)) return ClosedErr();
  }
}

}  // namespace tavrio::conn::linux_impl
