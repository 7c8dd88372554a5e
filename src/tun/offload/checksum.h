// The Internet checksum (RFC 1071) as IPv4, TCP and UDP use it.
//
// Partial sums are 32-bit values holding a ones'-complement sum of 16-bit
// big-endian words; add them with Combine and turn the final one into the
// field value with Finish. Only the last span of a chain may have an odd
// length (an odd span is padded with a zero byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrio::tun::offload {

// Ones'-complement sum of the bytes, folded to 16 bits.
uint32_t Sum(std::span<const uint8_t> data, uint32_t initial = 0);
// Copies the bytes to `out` (not overlapping them) and returns their Sum,
// in one pass: summing a copy just written reads it back while its stores
// are still in flight, which costs more than the copy.
uint32_t CopyAndSum(uint8_t* out, std::span<const uint8_t> data, uint32_t initial = 0);
// Folds a + b to 16 bits.
uint32_t Combine(uint32_t a, uint32_t b);
// The checksum field value: the complement of the folded sum.
inline uint16_t Finish(uint32_t sum) { return static_cast<uint16_t>(~Combine(sum, 0)); }

// Sum of the TCP/UDP pseudo-header: source and destination address (4 or 16
// bytes each), protocol number and transport length.
uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t protocol,
                         uint32_t length);
// The same for the IP packet at `ip` (version 4 or 6, addresses at their
// fixed offsets).
uint32_t PacketPseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t protocol, size_t length);

// Big-endian field access for packet headers.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tavrio::tun::offload
