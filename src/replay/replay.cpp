/*
 * Accepts each counter once by keeping one bit per counter in a ring whose blocks are reused as
 * the highest counter advances.
 */
#include "replay/replay.h"

#include <algorithm>

namespace tavrio::replay {

void Filter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Moving forward: clear the blocks between the old and the new head.
    const uint64_t current = last_ / kBlockBits;
    const uint64_t diff = std::min(block - current, kRingBlocks);
    // Going from 100 to 300 moves from block 1 to 4 and clears 2, 3 and 4; stale bits there would
    // reject new counters.
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block % kRingBlocks];
  const bool seen = (word & bit) != 0;
  word |= bit;
  return !seen;
}

}  // namespace tavrio::replay
