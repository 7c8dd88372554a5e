// Cuts a TCP or UDP super-packet into the packets it stands for, one at a
// time, so a caller with few free buffers can take the rest later.
//
// Each segment gets a copy of the headers with the lengths, the IPv4
// identification, the TCP sequence number and flags (FIN and PSH only on the
// last segment, CWR only on the first) adjusted and every checksum computed
// in full. A packet without segmentation only has its partial checksum
// completed (CompleteChecksum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "tun/offload/gso.h"

namespace tavrio::tun::offload {

// Finishes a partial transport checksum in place. False when the offsets
// lie outside the packet.
bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csumStart, uint16_t csumOffset);

class Segmenter {
 public:
  // Starts on `packet`, which must stay unchanged until Done(). Errors for
  // headers that do not match `info` or do not fit the packet.
  [[nodiscard]] Status Reset(std::span<const uint8_t> packet, const GSOInfo& info);
  bool Done() const { return next_ >= end_; }
  // Writes the next segment to `out` and returns its length; 0 when done.
  // A segment longer than `out` is cut short (as a short read would be).
  size_t Next(std::span<uint8_t> out);
  // Drops the segments not taken yet.
  void Clear() { next_ = end_ = 0; }

 private:
  std::span<const uint8_t> packet_;
  bool v6_ = false;
  bool tcp_ = false;
  size_t ipHdr_ = 0;   // bytes before the transport header
  size_t hdrLen_ = 0;  // all header bytes
  size_t gso_ = 0;
  size_t next_ = 0;  // payload offset of the next segment
  size_t end_ = 0;
  uint32_t index_ = 0;
  // Checksum sums of what every segment shares, taken from the super-packet
  // once: the IPv4 header without its length, id and checksum; the
  // transport header without the fields each segment sets; the
  // pseudo-header without its length.
  uint32_t ipFixedSum_ = 0;
  uint32_t l4FixedSum_ = 0;
  uint32_t pseudoSum_ = 0;
};

}  // namespace tavrio::tun::offload
