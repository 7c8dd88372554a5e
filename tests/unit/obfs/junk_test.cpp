/*
 * Exercises the batch that ends with a handshake initiation: datagrams built from templates, then
 * random junk, then the initiation behind its random prefix. Expected sizes are worked out from a
 * 148-byte message, and contents are compared only where they are not random. Junk settings go
 * through CheckJunk and, when refused with a nonzero count, through AppendJunk too, so both must
 * turn down the same values. A failing random source shows that an error inside the build reaches
 * the caller.
 */
#include "device/obfs/junk.h"

#include <gtest/gtest.h>

#include "device/obfs/padding.h"
#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

// Counting bytes make a lost or shifted byte visible; 148 is below 256, so no value repeats.
std::vector<uint8_t> initiation() {
  std::vector<uint8_t> m(kInitiationSize);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

TEST(InitiationBatchTest, OrderAndSizes) {
  const auto init = initiation();
  // Slots 1 and 3 stay unset and must be skipped, unlike slot 4, which is set but empty.
  IPackets ip;
  ip[0] = NewObfChain("<b 0xc0ffee>").value();
  ip[2] = NewObfChain("<r 7>").value();
  ip[4] = NewObfChain("").value();  // an empty template still sends an empty datagram

  // In the last row the templates give 3, 7 and 0 bytes, the junk 5, and the initiation 3 + 148 =
  // 151.
  struct Case {
    const char* name;
    const IPackets* ipackets;
    Junk junk;
    int64_t s1;
    std::vector<size_t> sizes;
  } cases[] = {
      {"plain", nullptr, {}, 0, {148}},
      {"s1 prefix", nullptr, {}, 10, {158}},
      {"three 40-byte junk", nullptr, {40, 40, 3}, 0, {40, 40, 40, 148}},
      {"jc with default sizes", nullptr, {0, 0, 2}, 0, {0, 0, 148}},
      {"templates then junk then initiation", &ip, {5, 5, 1}, 3, {3, 7, 0, 5, 151}},
  };
  IPackets none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = BuildInitiationBatch(init, c.ipackets ? *c.ipackets : none, c.junk, c.s1);
    ASSERT_TRUE(batch.ok()) << batch.error().Text();
    std::vector<size_t> sizes;
    for (const auto& d : *batch) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.sizes);
    const auto& last = batch->back();
    // The prefix is random, so only the tail can be compared with the message.
    EXPECT_TRUE(std::equal(init.begin(), init.end(), last.end() - static_cast<long>(init.size())));
  }
  auto batch = BuildInitiationBatch(init, ip, {}, 0);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)[0], (std::vector<uint8_t>{0xc0, 0xff, 0xee}));
}

TEST(InitiationBatchTest, JunkLengthsSpreadOverRangeWithFreshBytes) {
  Junk j{10, 20, 500};
  std::vector<std::vector<uint8_t>> batch;
  ASSERT_TRUE(AppendJunk(batch, j).ok());
  ASSERT_EQ(batch.size(), 500u);
  // Eleven sizes are possible; 500 even draws miss a given end with a chance of (10/11)^500, too
  // small to make this flaky.
  bool sawMin = false, sawMax = false;
  for (const auto& d : batch) {
    ASSERT_GE(d.size(), 10u);
    ASSERT_LE(d.size(), 20u);
    sawMin |= d.size() == 10;
    sawMax |= d.size() == 20;
  }
  EXPECT_TRUE(sawMin && sawMax);
  EXPECT_NE(batch[0], batch[1]);
}

TEST(InitiationBatchTest, RefusedJunkNeverReachesTheGenerator) {
  struct Case {
    Junk j;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{0, 0, 0}, nullptr},
      {{1, 1, 1}, nullptr},
      {{40, 70, 5}, nullptr},
      {{70, 40, 5}, "jmin must not exceed jmax"},
      {{70, 40, 0}, "jmin must not exceed jmax"},
      {{-1, 4, 1}, "junk sizes must not be negative"},
      {{1, 65447, 1}, nullptr},
      {{1, 65448, 1}, "jmax too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.j.jmin << ".." << c.j.jmax);
    auto st = CheckJunk(c.j);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    // A reversed range is refused even with jc at 0, but AppendJunk is only held to that when it
    // has something to append.
    if (c.j.jc > 0) {
      std::vector<std::vector<uint8_t>> batch;
      EXPECT_FALSE(AppendJunk(batch, c.j).ok());
      EXPECT_TRUE(batch.empty());
    }
  }
}

TEST(InitiationBatchTest, RandomFailureFailsTheBatch) {
  // The first call needs random bytes for junk alone, the second for the prefix alone, so both
  // paths must pass the failure on.
  testing::FailingRandom bad;
  const auto init = initiation();
  EXPECT_FALSE(BuildInitiationBatch(init, {}, {4, 4, 1}, 0, bad).ok());
  EXPECT_FALSE(BuildInitiationBatch(init, {}, {}, 4, bad).ok());
}

}  // namespace
}  // namespace tavrio::device::obfs
