#include "tun/offload/checksum.h"

#include <arpa/inet.h>

#include <cstring>

namespace tavrio::tun::offload {

uint32_t Combine(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

uint32_t Sum(std::span<const uint8_t> data, uint32_t initial) {
  // Native-order words summed with end-around carry give the byte-swapped
  // ones'-complement sum on a little-endian host (RFC 1071, section 2(B)):
  // fold, then convert back to the big-endian word sum.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    for (uint64_t v : w) {
      acc += v;
      acc += acc < v;
    }
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    acc += v;
    acc += acc < v;
    p += 8;
    n -= 8;
  }
  uint8_t tail[8] = {};
  if (n > 0) {
    std::memcpy(tail, p, n);
    uint64_t v;
    std::memcpy(&v, tail, 8);
    acc += v;
    acc += acc < v;
  }
  uint64_t s = (acc & 0xffffffff) + (acc >> 32);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  const uint32_t folded = ntohs(static_cast<uint16_t>(s));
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

}  // namespace tavrio::tun::offload
