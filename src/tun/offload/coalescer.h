// Joins consecutive TCP segments of one flow, taken from a batch of packets
// about to be handed to the system, into super-packets: one write then
// carries up to 64 segments, which the receiving stack takes as one.
//
// Only plain, in-order data segments with valid checksums are joined: IPv4
// without options or fragmentation, IPv6 without extension headers, flags
// ACK (and PSH on the last one), identical headers apart from lengths,
// sequence numbers, IPv4 identification and checksums, and equal segment
// sizes (the last may be shorter). Everything else stays a packet of its own.
// Packets of one flow keep their order; the order between flows may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tun/offload/gso.h"

namespace tavrio::tun::offload {

class Coalescer {
 public:
  // Indices into the batch: one entry per packet to write, with the batch
  // indices of the packets it is made of, in write order.
  struct Group {
    std::vector<uint32_t> members;
  };

  // Largest super-packet (the IPv4 total length field) and segment count.
  static constexpr size_t kMaxBytes = 65535;
  static constexpr size_t kMaxSegments = 64;

  // Plans the batch; the result stays valid until the next Plan. Where
  // checked[i] is set (the list may be shorter than the batch), packet i's
  // TCP checksum is known to hold (TcpChecksumHolds) and is not summed again.
  std::span<const Group> Plan(std::span<const std::span<const uint8_t>> packets,
                              std::span<const uint8_t> checked = {});

  // Writes the super-packet of group `index` of the last Plan (two or more
  // members) to `out`, which must hold kMaxBytes, and returns its length and
  // how the system is to treat it (TCP segmentation, partial checksum).
  size_t Build(size_t index, std::span<const std::span<const uint8_t>> packets, std::span<uint8_t> out,
               GSOInfo& info) const;

  // Longest headers of a super-packet: IPv6 (IPv4 is joined only without
  // options) and the longest TCP header.
  static constexpr size_t kMaxHeader = kIPv6Header + kTCPMaxHeader;

  // The same super-packet in pieces, for a gathering write: its headers
  // (HeaderLength(index) bytes: the first member's, with the lengths, PSH
  // flag and checksums of the whole) go to `out`, which must hold
  // kMaxHeader; its payload is each member's packet past HeaderLength, in
  // member order. Returns the super-packet's length.
  size_t BuildHeader(size_t index, std::span<const std::span<const uint8_t>> packets, std::span<uint8_t> out,
                     GSOInfo& info) const;
  size_t HeaderLength(size_t index) const { return firsts_[index].hdrLen; }

  // What joining needs to know of one packet.
  struct Segment {
    bool ok = false;  // a data segment that may be joined
    bool v6 = false;
    bool df = false;
    bool psh = false;
    size_t ipHdr = 0;
    size_t hdrLen = 0;
    size_t payload = 0;
    uint32_t seq = 0;
    uint16_t id = 0;
  };
  static Segment Inspect(std::span<const uint8_t> packet, bool tcpChecked = false);

  // True for an IPv4 or IPv6 TCP packet (IPv6 without extension headers)
  // whose IP length is its size and whose TCP checksum holds: what Inspect
  // sums. Worth calling where the packet is still in the processor's cache.
  static bool TcpChecksumHolds(std::span<const uint8_t> packet);

 private:
  struct Flow {
    size_t group;      // index into groups_
    Segment first;     // its first member
    size_t firstIndex; // batch index of the first member
    size_t bytes;      // headers + payload so far
    uint32_t nextSeq;  // sequence number the next member must carry
    uint16_t nextId;   // IPv4 identification the next member must carry
    bool closed;       // a shorter or PSH segment ended it
  };
  std::vector<Group> groups_;
  std::vector<Segment> firsts_;  // per group: its first member
  std::vector<Flow> flows_;
  size_t used_ = 0;  // groups_ entries in use (their vectors are reused)
};

}  // namespace tavrio::tun::offload
