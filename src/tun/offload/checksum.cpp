#include "tun/offload/checksum.h"

#include <cstring>

#include "platform/os_net.h"

namespace tavrio::tun::offload {

uint32_t Combine(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

uint32_t Sum(std::span<const uint8_t> data, uint32_t initial) {
  // Native-order 32-bit words added into 64-bit accumulators (no carry is
  // lost below 2^32 words) and folded give the ones'-complement sum of
  // native-order 16-bit words; on a little-endian host that is the
  // byte-swapped sum (RFC 1071, section 2(B)), so convert back at the end.
  // Four independent accumulators keep the adds from waiting on each other.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
    p += 16;
    n -= 16;
  }
  uint8_t tail[16] = {};
  if (n > 0) std::memcpy(tail, p, n);  // zero padding keeps an odd last byte in place
  uint32_t w[4];
  std::memcpy(w, tail, sizeof w);
  uint64_t acc = a0 + a1 + a2 + a3 + w[0] + w[1] + w[2] + w[3];
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  const uint32_t folded = ntohs(static_cast<uint16_t>(acc));
  return Combine(folded, initial);
}

uint32_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t protocol,
                         uint32_t length) {
  uint32_t s = Sum(src);
  s = Sum(dst, s);
  s = Combine(s, protocol);
  s = Combine(s, length >> 16);
  return Combine(s, length & 0xffff);
}

uint32_t PacketPseudoHeaderSum(const uint8_t* ip, bool v6, uint8_t protocol, size_t length) {
  const auto len = static_cast<uint32_t>(length);
  if (v6) return PseudoHeaderSum({ip + 8, 16}, {ip + 24, 16}, protocol, len);
  return PseudoHeaderSum({ip + 12, 4}, {ip + 16, 4}, protocol, len);
}

}  // namespace tavrio::tun::offload
