/*
 * Wraps a datagram under a keyed XOR mask and unwraps it in place. Wrapping lays out salt, padding
 * length, datagram and padding, then masks everything after the salt; unwrapping derives the same
 * mask from the clear salt and reads the length back to find where the datagram ends. Nothing is
 * kept between calls here, so each datagram can be unwrapped alone and in any order.
 */
#include "device/obfs/salamander.h"

#include <cstring>

#include "crypto/blake2s.h"

namespace tavrio::device::obfs {
namespace {

// XOR undoes itself, so this one function both masks and unmasks. The memcpy calls allow unaligned
// data, and byte order does not matter because data and key words are loaded alike.
void xorMask(std::span<uint8_t> area, const std::array<uint8_t, 32>& k) {
  // Whole 32-byte blocks a word at a time, then the tail byte by byte.
  uint64_t kw[4];
  std::memcpy(kw, k.data(), sizeof kw);
  size_t i = 0;
  for (; i + 32 <= area.size(); i += 32) {
    for (int w = 0; w < 4; ++w) {
      uint64_t v;
      std::memcpy(&v, area.data() + i + 8 * w, 8);
      v ^= kw[w];
      std::memcpy(area.data() + i + 8 * w, &v, 8);
    }
  }
  // `i` is a multiple of 32 here, so the key restarts at k[0]: for 70 bytes, positions 64..69 use
  // k[0]..k[5].
  for (; i < area.size(); ++i) area[i] ^= k[i & 31];
}

}  // namespace

std::array<uint8_t, 32> SalamanderKey(std::span<const uint8_t, kSalamanderSaltSize> salt, const SalamanderPSK& key) {
  // Per datagram: the shared per-thread digest context, no allocation.
  return crypto::Blake2s256({key, salt});
}

uint16_t SalamanderRandomBelow(uint16_t n, Random& r) {
  if (n == 0) return 0;
  uint8_t b[2];
  if (!r.Fill(b)) return 0;
  return static_cast<uint16_t>((uint16_t{b[0]} | uint16_t{b[1]} << 8) % n);
}

size_t SalamanderPaddingFor(size_t len, Random& r) {
  // The draw is 0..700. For a 100-byte datagram and a draw of 200, the target is 1000 and the
  // padding 890. The test uses the drawn target, so a 900-byte datagram may be filled up or get
  // only 0..50 bytes.
  const size_t target = 800 + SalamanderRandomBelow(701, r);
  if (len + kSalamanderHeaderSize < target) return target - (len + kSalamanderHeaderSize);
  return SalamanderRandomBelow(51, r);
}

Status SalamanderObfuscateInto(std::span<const uint8_t> datagram, size_t padding, std::span<uint8_t> out,
                               const SalamanderPSK& key, Random& r) {
  const size_t l = datagram.size();
  if (padding > 0xFFFF) return Error("salamander padding too large");
  // The size must be exact because the receiver works out the inner length from the total size.
  if (out.size() != l + padding + kSalamanderHeaderSize) return Error("salamander output size mismatch");
  if (auto st = r.Fill(out.first(kSalamanderSaltSize)); !st) return st.error();
  out[8] = static_cast<uint8_t>(padding);
  out[9] = static_cast<uint8_t>(padding >> 8);
  if (l) std::memcpy(out.data() + kSalamanderHeaderSize, datagram.data(), l);
  if (auto st = r.Fill(out.subspan(kSalamanderHeaderSize + l, padding)); !st) return st.error();
  const auto k = SalamanderKey(std::span<const uint8_t, kSalamanderSaltSize>(out.data(), kSalamanderSaltSize), key);
  // Masking comes last so that it covers the length, datagram and padding; the salt stays clear
  // because the receiver needs it to derive the key.
  xorMask(out.subspan(kSalamanderSaltSize), k);
  return OK();
}

Result<std::vector<uint8_t>> SalamanderObfuscatePacket(std::span<const uint8_t> datagram, const SalamanderPSK& key,
                                                       Random& r) {
  const size_t p = SalamanderPaddingFor(datagram.size(), r);
  std::vector<uint8_t> out(datagram.size() + p + kSalamanderHeaderSize);
  if (auto st = SalamanderObfuscateInto(datagram, p, out, key, r); !st) return st.error();
  return out;
}

std::optional<size_t> SalamanderDeobfuscatePacket(std::span<uint8_t> datagram, const SalamanderPSK& key) {
  const size_t n = datagram.size();
  if (n <= kSalamanderHeaderSize) return std::nullopt;
  const auto k = SalamanderKey(std::span<const uint8_t, kSalamanderSaltSize>(datagram.data(), kSalamanderSaltSize), key);
  // This changes the caller's buffer even if the length check below then rejects the datagram.
  xorMask(datagram.subspan(kSalamanderSaltSize), k);
  const size_t p = size_t{datagram[8]} | size_t{datagram[9]} << 8;
  // Checked before the subtraction, which would otherwise wrap. Equality is allowed and returns 0,
  // an empty datagram, which differs from nullopt. With n = 1000 and p = 890, inner is 100.
  if (p > n - kSalamanderHeaderSize) return std::nullopt;
  const size_t inner = n - p - kSalamanderHeaderSize;
  if (inner) std::memmove(datagram.data(), datagram.data() + kSalamanderHeaderSize, inner);
  return inner;
}

}  // namespace tavrio::device::obfs
