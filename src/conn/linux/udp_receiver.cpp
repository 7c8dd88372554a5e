#include "conn/linux/udp_receiver.h"

#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "conn/linux/udp_cmsg.h"
#include "conn/linux/udp_socket.h"

namespace tavrio::conn::linux_impl {
namespace {
constexpr size_t kScratchBytes = kCoalesceBuffers * 2 * kCoalesceBufferSize;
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
  if (coalesce_) scatter_.resize(n * (kMaxCoalescedSegments + 1));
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
  struct Slots {
    size_t first = 0, count = 0;
  };
  std::array<Slots, kCoalesceBuffers> given{};
  for (;;) {
    const size_t want = std::min(msgs_.size(), max - filled);
    // Each message gets slots of its own for as many datagrams of the
    // expected length as a large message held; their share never exceeds
    // the first half of the message's region, where joining copies it.
    const size_t each = expected_;
    const size_t per = each == 0 ? 0 : std::min({expectedCount_, kMaxCoalescedSegments, kCoalesceBufferSize / each});
    size_t next = filled;
    for (size_t i = 0; i < want; ++i) {
      size_t count = 0;
      while (count < per && next + count < max && bufs[next + count].size() >= each) ++count;
      given[i] = Slots{next, count};
      next += count;
      if (count > 0) {
        prepareScattered(i, bufs.subspan(given[i].first, count));
      } else {
        prepare(i, tail(i), kCoalesceBufferSize);
      }
    }
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      countCall(n);
      size_t at = filled;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        Endpoint from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&names_[i]));
        const ReceivedInfo info = ReadReceivedCmsgs(msgs_[i].msg_hdr, from);
        size_t len = msgs_[i].msg_len;
        // A coalesced message longer than the room given arrives cut (the
        // kernel's gro_max_size raised beyond 64 KiB): hand out only the
        // whole datagrams.
        if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) && info.segment > 0) len -= len % info.segment;
        if (counters_ && SegmentCount(len, info.segment) > 1) {
          counters_->coalescedMessages.fetch_add(1, std::memory_order_relaxed);
        }
        if (given[i].count > 0) {
          takeScattered(i, len, info.segment, from, given[i].first, given[i].count, bufs, sizes, eps, at);
        } else {
          pending_.Push({tail(i), len}, info.segment, from);
        }
        if (len >= kLargeMessage && info.segment > 0) {
          // A burst's last message may hold fewer: the count is the most
          // a message of this length held.
          const size_t count = SegmentCount(len, info.segment);
          expectedCount_ = info.segment == expected_ ? std::max(expectedCount_, count) : count;
          expected_ = info.segment;
        }
      }
      return at + pending_.Drain(bufs, sizes, eps, at);
    }
    if (n == 0 || errno == EINTR) continue;
    // Datagrams already in the caller's slots go out now; an error recurs
    // on the next call, a wait is not needed.
    if (filled > 0) return filled;
    if (errno != EAGAIN) return SysError(v6_ ? "read udp6" : "read udp4");
    if (!s_->wait(fd, POLLIN)) return ClosedErr();
  }
}

void UDPReceiver::prepareScattered(size_t i, std::span<const std::span<uint8_t>> slots) {
  iovec* iov = scatter_.data() + i * (kMaxCoalescedSegments + 1);
  for (size_t k = 0; k < slots.size(); ++k) iov[k] = {slots[k].data(), expected_};
  iov[slots.size()] = {tail(i), kCoalesceBufferSize};
  prepare(i, nullptr, 0);
  msghdr& h = msgs_[i].msg_hdr;
  h.msg_iov = iov;
  h.msg_iovlen = slots.size() + 1;
}

void UDPReceiver::takeScattered(size_t i, size_t len, size_t segment, const Endpoint& from, size_t first,
                                size_t slots, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<Endpoint> eps, size_t& at) {
  const size_t each = scatter_[i * (kMaxCoalescedSegments + 1)].iov_len;
  const size_t inSlots = std::min(len, slots * each);
  const bool oneEach = segment == each || ((segment == 0 || segment >= len) && len <= each);
  if (oneEach && pending_.Empty()) {
    // One datagram per slot, the last one possibly shorter. Slots left
    // empty by an earlier message close up; datagrams beyond the slots lie
    // in the tail, in the same layout, and queue for the slots after.
    const size_t count = std::min(SegmentCount(inSlots, each), slots);
    if (counters_ && first == at) counters_->scatteredDatagrams.fetch_add(count, std::memory_order_relaxed);
    for (size_t k = 0; k < count; ++k) {
      const size_t size = std::min(each, len - k * each);
      if (first + k != at) std::memcpy(bufs[at].data(), bufs[first + k].data(), size);
      sizes[at] = size;
      eps[at] = from;
      ++at;
    }
    if (len > inSlots) pending_.Push({tail(i), len - inSlots}, segment, from);
    return;
  }
  // Datagrams of another length lie across the slots, or datagrams queued
  // before this message must come first: the slots' share goes in front of
  // the tail, and the joined message is cut like any other.
  uint8_t* joined = tail(i) - inSlots;
  for (size_t k = 0; k * each < inSlots; ++k) {
    std::memcpy(joined + k * each, bufs[first + k].data(), std::min(each, inSlots - k * each));
  }
  pending_.Push({joined, len}, segment, from);
}

}  // namespace tavrio::conn::linux_impl
