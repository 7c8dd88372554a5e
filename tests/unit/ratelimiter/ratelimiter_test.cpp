/*
 * Drives Ratelimiter with a clock the tests control, so refill depends on simulated nanoseconds
 * and never on real time. Sources are raw address bytes, four for IPv4 and sixteen for IPv6. Allow
 * returns a bool, which the tests add up to count the packets let through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ratelimiter/ratelimiter.h"

namespace tavrio::ratelimiter {
namespace {

class RatelimiterTest : public ::testing::Test {
 protected:
  int64_t now = 1000000000000;
  // The lambda reads the fixture's now on each call, so changing now moves the limiter's clock.
  Ratelimiter rl{[this] { return now; }};
};

std::vector<uint8_t> V4(uint8_t last) { return {192, 0, 2, last}; }

TEST_F(RatelimiterTest, BurstThenSteadyRatePerSource) {
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += rl.Allow(V4(1));
  EXPECT_EQ(allowed, Ratelimiter::kPacketsBurstable);
  // Another source has its own bucket.
  EXPECT_TRUE(rl.Allow(V4(2)));
  // One packet's worth of time buys exactly one more.
  now += Ratelimiter::kPacketCost;
  EXPECT_TRUE(rl.Allow(V4(1)));
  EXPECT_FALSE(rl.Allow(V4(1)));
  // Over one simulated second at 100 attempts/s about 20 pass.
  allowed = 0;
  // The bucket starts empty here. At 20 packets a second one packet costs 50 ms, or five 10 ms
  // steps, so every fifth attempt passes. Refused attempts must not use up credit.
  for (int i = 0; i < 100; ++i) {
    now += 10000000;
    allowed += rl.Allow(V4(1));
  }
  EXPECT_EQ(allowed, Ratelimiter::kPacketsPerSecond);
}

TEST_F(RatelimiterTest, IPv6GroupedBySlash64AndIdleEntriesCollected) {
  std::vector<uint8_t> a(16, 0), b(16, 0), c(16, 0);
  a[0] = b[0] = c[0] = 0x20;
  b[15] = 1;   // same /64 as a
  c[7] = 1;    // another /64
  for (int i = 0; i < Ratelimiter::kPacketsBurstable; ++i) ASSERT_TRUE(rl.Allow(a));
  EXPECT_FALSE(rl.Allow(b));
  EXPECT_TRUE(rl.Allow(c));
  EXPECT_EQ(rl.EntriesForTest(), 2u);
  // Both idle entries have gone by the next count, leaving just the new source.
  now += 3 * Ratelimiter::kGarbageCollectTime;
  EXPECT_TRUE(rl.Allow(V4(9)));
  EXPECT_EQ(rl.EntriesForTest(), 1u);
  rl.Close();
  EXPECT_EQ(rl.EntriesForTest(), 0u);
}

// The clock stands still, so nothing refills, and 4000 attempts must yield exactly one burst.
TEST(Ratelimiter, ConcurrentCallersNeverExceedBurst) {
  std::atomic<int64_t> now{5};
  Ratelimiter rl([&] { return now.load(); });
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += rl.Allow(V4(7));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), Ratelimiter::kPacketsBurstable);
}

}  // namespace
}  // namespace tavrio::ratelimiter
