#include <gtest/gtest.h>

#include "tai64n/tai64n.h"

namespace tavrio::tai64n {
namespace {

TEST(Tai64n, LayoutAndOrder) {
  const int64_t t = 1700000000LL * 1000000000 + 987654321;
  const Timestamp ts = FromUnixNano(t);
  const uint64_t secs = kBase + 1700000000ULL;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ts[i], static_cast<uint8_t>(secs >> (56 - 8 * i))) << i;
  // Nanoseconds are big-endian and rounded down to a multiple of 2^24.
  const uint32_t nanos = uint32_t{ts[8]} << 24 | uint32_t{ts[9]} << 16 | uint32_t{ts[10]} << 8 | ts[11];
  EXPECT_EQ(nanos % (1u << 24), 0u);
  EXPECT_LE(nanos, 987654321u);
  EXPECT_GT(nanos + (1u << 24), 987654321u);

  EXPECT_TRUE(After(FromUnixNano(t + 1000000000), ts));
  EXPECT_TRUE(After(FromUnixNano(t + 50000000), ts));  // later in the same second
  EXPECT_FALSE(After(ts, ts));
  EXPECT_FALSE(After(FromUnixNano(t - 1000000000), ts));
  // Within one rounding step two timestamps are equal: not "after".
  EXPECT_FALSE(After(FromUnixNano(t + 1), ts));
}

}  // namespace
}  // namespace tavrio::tai64n
