/*
 * Cuts coalesced receive buffers into datagrams through a cursor made of an entry index and a byte
 * offset. Push appends an entry; Drain copies from the cursor on, may stop inside an entry when
 * slots run out, and resumes there next time.
 */
#include "conn/linux/udp_gro.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tavrio::conn::linux_impl {

bool EnableCoalescing(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

size_t SegmentCount(size_t len, size_t segment) {
  if (segment == 0 || len == 0) return 1;
  // Rounds up: 3000 bytes cut every 1400 give (3000 + 1399) / 1400 = 3.
  return (len + segment - 1) / segment;
}

void CoalescedQueue::Push(std::span<const uint8_t> data, size_t segment, const Endpoint& from) {
  if (Empty()) Clear();
  if (segment >= data.size()) segment = 0;
  entries_.push_back(Entry{data, segment, from});
}

size_t CoalescedQueue::Drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<Endpoint> eps, size_t first) {
  const size_t slots = std::min({bufs.size(), sizes.size(), eps.size()});
  size_t i = first;
  while (i < slots && !Empty()) {
    const Entry& e = entries_[head_];
    const size_t left = e.data.size() - offset_;
    const size_t len = e.segment == 0 ? left : std::min(e.segment, left);
    const size_t n = std::min(len, bufs[i].size());
    if (n > 0) std::memcpy(bufs[i].data(), e.data.data() + offset_, n);
    sizes[i] = n;
    eps[i] = e.from;
    ++i;
    // Advances by the whole datagram, not by n, so bytes beyond a small slot are dropped instead
    // of turning up as the next datagram.
    offset_ += len;
    if (offset_ >= e.data.size()) {
      ++head_;
      offset_ = 0;
    }
  }
  if (Empty()) Clear();
  return i - first;
}

void CoalescedQueue::Clear() {
  entries_.clear();
  head_ = 0;
  offset_ = 0;
}

}  // namespace tavrio::conn::linux_impl
