// Salamander: the outermost, optional layer on every datagram. A random
// 8-byte salt goes in clear; the rest (2-byte padding length, the inner
// datagram, random padding) is XORed with BLAKE2s-256(key || salt) repeated.
// Short datagrams are padded to a random total of 800..1500 bytes, longer
// ones get 0..50 bytes of padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/obfs/random.h"

namespace tavrio::device::obfs {

using SalamanderPSK = std::array<uint8_t, 32>;

inline constexpr size_t kSalamanderSaltSize = 8;
inline constexpr size_t kSalamanderHeaderSize = 10;  // salt + padding length
inline constexpr size_t kSalamanderMaxOverhead = 60;  // header + at most 50 padding (long datagrams)

// BLAKE2s-256 over the 40 bytes key || salt.
std::array<uint8_t, 32> SalamanderKey(std::span<const uint8_t, kSalamanderSaltSize> salt,
                                      const SalamanderPSK& key);

// Two random bytes as a little-endian number, modulo n; 0 when the random
// source fails.
uint16_t SalamanderRandomBelow(uint16_t n, Random& r = SystemRandom());

// The padding length P for an inner datagram of `len` bytes, by the rule
// above: up to a random total of 800..1500 bytes, else 0..50.
size_t SalamanderPaddingFor(size_t len, Random& r = SystemRandom());

// Wraps one datagram with `padding` bytes of random padding into `out`,
// which must hold exactly L + padding + 10 bytes (fails otherwise, or when
// padding exceeds 65535, or the random source fails).
[[nodiscard]] Status SalamanderObfuscateInto(std::span<const uint8_t> datagram, size_t padding,
                                             std::span<uint8_t> out, const SalamanderPSK& key,
                                             Random& r = SystemRandom());

// Wraps one datagram into a new buffer of L + P + 10 bytes.
[[nodiscard]] Result<std::vector<uint8_t>> SalamanderObfuscatePacket(
    std::span<const uint8_t> datagram, const SalamanderPSK& key, Random& r = SystemRandom());

// Unwraps in place. Returns the inner datagram's length (its bytes are moved
// to the front of `datagram`), or nullopt when the datagram must be dropped
// (10 bytes or fewer, or a padding length larger than the rest).
std::optional<size_t> SalamanderDeobfuscatePacket(std::span<uint8_t> datagram,
                                                  const SalamanderPSK& key);

}  // namespace tavrio::device::obfs
