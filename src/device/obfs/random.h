// The random source behind every obfuscation value: prefixes, junk, drawn
// type values, template bytes and Salamander salts and padding.
//
// Production code uses SystemRandom(): a per-thread ChaCha20 generator with
// fast key erasure, seeded from the system CSPRNG (getrandom through
// libsodium) and reseeded after fork. Tests inject a deterministic or
// failing source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavrio::device::obfs {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` entirely or fails; on failure `out` is unspecified.
  [[nodiscard]] virtual Status Fill(std::span<uint8_t> out) = 0;
};

// The process-wide CSPRNG. Thread-safe; never fails once initialised.
Random& SystemRandom();

// A uniform value in [lo, hi] (inclusive, lo <= hi) without modulo bias.
[[nodiscard]] Result<uint64_t> UniformInRange(Random& r, uint64_t lo, uint64_t hi);

}  // namespace tavrio::device::obfs
