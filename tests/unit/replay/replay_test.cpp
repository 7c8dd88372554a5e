/*
 * Checks that Filter accepts each counter once, tolerates reordering within kWindowSize of the
 * highest counter seen, and refuses anything older or at the limit. The filter keeps state between
 * calls, so the order of the steps decides each verdict.
 */
#include <gtest/gtest.h>

#include "replay/replay.h"

namespace tavrio::replay {
namespace {

constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);
constexpr uint64_t W = Filter::kWindowSize;

// A scripted sequence: each step feeds one counter and states the verdict.
TEST(ReplayFilter, SlidingWindowScript) {
  struct Step {
    uint64_t counter;
    bool accept;
  };
  // A counter may trail the highest by exactly W: after 3 * W, 2 * W still passes, while W + 1 is
  // too old. The later 3 * W - W is 2 * W again, refused as a repeat.
  const Step steps[] = {
      {0, true},           {1, true},          {1, false},        {9, true},         {8, true},
      {7, true},           {7, false},         {W, true},         {W + 1, true},     {W - 1, true},
      {W - 1, false},      {1, false},         {2, true},         {3 * W, true},     {2 * W, true},
      {2 * W + 1, true},   {W + 1, false},     {3 * W - W, false}, {4 * W, true},    {3 * W, false},
      {3 * W + 5, true},   {0, false},
  };
  Filter f;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].accept) << "step " << i << " counter " << steps[i].counter;
  }
}

TEST(ReplayFilter, LimitAndReset) {
  Filter f;
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
  EXPECT_FALSE(f.ValidateCounter(kLimit - 1, kLimit));
  // Without the reset, 0 would be far too old and kLimit - 1 a repeat.
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
}

TEST(ReplayFilter, EveryCounterOnceInOrderAndReversedWithinWindow) {
  Filter f;
  // Testing i before the decrement stops the unsigned loop at zero. Counters run from W down to 1,
  // so the first sets the top of the window and the rest fill it.
  for (uint64_t i = W; i-- > 0;) ASSERT_TRUE(f.ValidateCounter(i + 1, kLimit)) << i;
  for (uint64_t i = 1; i <= W; ++i) ASSERT_FALSE(f.ValidateCounter(i, kLimit)) << i;
  // A jump beyond the whole ring clears it but old counters stay refused.
  EXPECT_TRUE(f.ValidateCounter(100 * W, kLimit));
  EXPECT_FALSE(f.ValidateCounter(W, kLimit));
  EXPECT_TRUE(f.ValidateCounter(100 * W - 1, kLimit));
}

}  // namespace
}  // namespace tavrio::replay
