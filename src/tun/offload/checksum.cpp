#include "tun/offload/checksum.h"

#include <algorithm>
#include <cstring>

#include "platform/os_net.h"

namespace tavrio::tun::offload {

uint32_t Combine(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

namespace {

// The summing loop behind Sum and CopyAndSum. Each native-order 32-bit word
// adds its two 16-bit halves into one lane of two 8-lane vectors (AVX2
// operations in the AVX2 build, pairs of SSE2 ones otherwise); with
// `out`, each block is also stored there, so a copy costs no second pass
// over the bytes. Summing native-order 16-bit words gives the byte-swapped
// sum on a little-endian host (RFC 1071, section 2(B)), converted back at
// the end. A lane takes two 16-bit values per 64 bytes, so 64 KiB chunks
// cannot overflow it.
template <bool kCopy>
[[gnu::always_inline]] inline uint32_t SumLoop(const uint8_t* p, uint8_t* out, size_t n, uint32_t initial) {
  using Lanes = uint32_t __attribute__((vector_size(32)));
  constexpr size_t kStep = 2 * sizeof(Lanes);
  constexpr size_t kChunk = 65536;
  uint64_t total = 0;
  while (n >= kStep) {
    const size_t chunk = std::min(n, kChunk) & ~(kStep - 1);
    Lanes a0 = {}, a1 = {};
    for (size_t i = 0; i < chunk; i += kStep) {
      Lanes w0, w1;
      std::memcpy(&w0, p + i, sizeof w0);
      std::memcpy(&w1, p + i + sizeof w0, sizeof w1);
      if constexpr (kCopy) {
        std::memcpy(out + i, &w0, sizeof w0);
        std::memcpy(out + i + sizeof w0, &w1, sizeof w1);
      }
      a0 += (w0 & 0xffff) + (w0 >> 16);
      a1 += (w1 & 0xffff) + (w1 >> 16);
    }
    for (size_t j = 0; j < 8; ++j) total += uint64_t{a0[j]} + a1[j];
    p += chunk;
    if constexpr (kCopy) out += chunk;
    n -= chunk;
  }
  if constexpr (kCopy) {
    if (n > 0) std::memcpy(out, p, n);  // an empty span may carry no pointer
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    total += w;
  }
  if (n > 0) {
    const uint8_t last[2] = {p[0], 0};  // an odd last byte is padded with zero
    uint16_t w;
    std::memcpy(&w, last, sizeof w);
    total += w;
  }
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  const uint32_t folded = ntohs(static_cast<uint16_t>(total));
  return Combine(folded, initial);
}

// On x86-64 the loop is also built for AVX2 and chosen on first use when the
// processor has it (about twice as fast on a 1420-byte packet). The choice
// is made by hand rather than through an ifunc, whose resolver would run
// before a sanitizer's runtime is up.
using SumFn = uint32_t (*)(const uint8_t*, uint8_t*, size_t, uint32_t);

template <bool kCopy>
uint32_t SumBaseline(const uint8_t* p, uint8_t* out, size_t n, uint32_t initial) {
  return SumLoop<kCopy>(p, out, n, initial);
}

#if defined(__x86_64__)
template <bool kCopy>
[[gnu::target("avx2")]] uint32_t SumAvx2(const uint8_t* p, uint8_t* out, size_t n, uint32_t initial) {
  return SumLoop<kCopy>(p, out, n, initial);
}
#endif

template <bool kCopy>
SumFn PickSum() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &SumAvx2<kCopy>;
#endif
  return &SumBaseline<kCopy>;
}

}  // namespace

uint32_t Sum(std::span<const uint8_t> data, uint32_t initial) {
  static const SumFn fn = PickSum<false>();
  return fn(data.data(), nullptr, data.size(), initial);
}

uint32_t CopyAndSum(uint8_t* out, std::span<const uint8_t> data, uint32_t initial) {
  static const SumFn fn = PickSum<true>();
  return fn(data.data(), out, data.size(), initial);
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
