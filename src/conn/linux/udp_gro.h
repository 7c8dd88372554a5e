// UDP receive coalescing (UDP_GRO, see udp(7)): with the option on, the
// kernel may hand over several datagrams of one sender in one buffer, each
// `segment` bytes long except possibly the last, which is shorter. This
// queue cuts such buffers back into datagrams for the caller's slots and
// keeps what does not fit for the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "conn/endpoint.h"

namespace tavrio::conn::linux_impl {

// Turns UDP_GRO on; false when the kernel does not offer it.
bool EnableCoalescing(int fd);

// Number of datagrams in a buffer of `len` bytes cut every `segment` bytes
// (segment 0, or an empty buffer: one datagram).
size_t SegmentCount(size_t len, size_t segment);

class CoalescedQueue {
 public:
  // Queues the datagrams of one received buffer, all from `from`. The
  // buffer is not copied: it must stay untouched until the queue is empty.
  void Push(std::span<const uint8_t> data, size_t segment, const Endpoint& from);

  // Moves queued datagrams, oldest first, into slots first, first+1, ... of
  // the caller's arrays until they or the queue run out: datagram bytes
  // into bufs[i] (cut to its size), the length copied into sizes[i], the
  // sender into eps[i]. Returns the number of slots filled.
  size_t Drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> eps,
               size_t first);

  bool Empty() const { return head_ == entries_.size(); }
  void Clear();

 private:
  struct Entry {
    std::span<const uint8_t> data;
    size_t segment;
    Endpoint from;
  };
  std::vector<Entry> entries_;
  size_t head_ = 0;    // first entry with datagrams left
  size_t offset_ = 0;  // bytes of entries_[head_] already handed out
};

}  // namespace tavrio::conn::linux_impl
