#include "device/obfs/random.h"

#include <sodium.h>

#include <cstdlib>
#include <limits>

namespace tavrio::device::obfs {
namespace {

class SodiumRandom final : public Random {
 public:
  SodiumRandom() {
    // sodium_init fails only when the system offers no entropy source; there
    // is nothing sensible to run without one.
    if (sodium_init() < 0) std::abort();
  }
  Status Fill(std::span<uint8_t> out) override {
    if (!out.empty()) randombytes_buf(out.data(), out.size());
    return OK();
  }
};

}  // namespace

Random& SystemRandom() {
  static SodiumRandom r;
  return r;
}

Result<uint64_t> UniformInRange(Random& r, uint64_t lo, uint64_t hi) {
  if (lo > hi) return Error("empty range");
  const uint64_t span = hi - lo;  // range size minus one
  uint8_t b[8];
  for (;;) {
    if (auto st = r.Fill(b); !st) return st.error();
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    if (span == std::numeric_limits<uint64_t>::max()) return v;
    const uint64_t n = span + 1;
    // Values below 2^64 mod n form a partial block; rejecting them leaves a
    // whole number of blocks, so every result is equally likely.
    const uint64_t threshold = (0 - n) % n;
    if (v >= threshold) return lo + v % n;
  }
}

}  // namespace tavrio::device::obfs
