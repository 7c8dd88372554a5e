// Sliding-window replay filter for transport counters (the scheme of
// RFC 6479): a ring of 64-bit blocks remembers which of the last kWindowSize
// counters were seen.
//
// Not thread-safe; the owner serialises calls.
#pragma once

#include <array>
#include <cstdint>

namespace tavrio::replay {

class Filter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // Forgets every counter.
  void Reset();

  // Accepts (and records) a counter that is below `limit`, has not been
  // seen and is not older than the window below the highest one seen.
  [[nodiscard]] bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace tavrio::replay
