/*
 * Checks that IPv4SetBuilder applies Add and Remove in call order and that the resulting IPv4Set
 * lists its addresses as the fewest aligned blocks. Fixed cases cover merging, splitting and both
 * ends of the address space. A random test then compares Contains and Prefixes with a bitmap that
 * follows the same operations.
 */
#include <gtest/gtest.h>

#include "unit/routing/prefix_texts.h"

#include <bitset>
#include <random>

#include "routing/ipv4_set_builder.h"

namespace tavrio::routing {
namespace {

// A bad literal is reported as a test failure and yields a default Prefix, so the calling test
// carries on.
Prefix P(const char* text) {
  auto p = ParsePrefix(text);
  EXPECT_TRUE(p.ok()) << text;
  return p.ok() ? *p : Prefix{};
}

TEST(IPv4SetBuilder, OperationsApplyInOrder) {
  struct Op {
    bool add;
    const char* prefix;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::vector<std::string> want;
  };
  // The last operation on an address decides. In "add after remove restores", .0 to .127 is
  // removed and .0 to .63 added back, which leaves a /26 and the untouched /25 at .128.
  const Case cases[] = {
      {"empty", {}, {}},
      {"adjacent halves merge", {{true, "10.0.0.0/25"}, {true, "10.0.0.128/25"}}, {"10.0.0.0/24"}},
      {"overlap collapses", {{true, "10.0.0.0/8"}, {true, "10.1.0.0/16"}}, {"10.0.0.0/8"}},
      {"unaligned run splits left to right",
       {{true, "10.0.0.1/32"}, {true, "10.0.0.2/31"}, {true, "10.0.0.4/30"}},
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}},
      {"hole in the middle",
       {{true, "10.0.0.0/24"}, {false, "10.0.0.64/26"}},
       {"10.0.0.0/26", "10.0.0.128/25"}},
      {"add after remove restores",
       {{true, "10.0.0.0/24"}, {false, "10.0.0.0/25"}, {true, "10.0.0.0/26"}},
       {"10.0.0.0/26", "10.0.0.128/25"}},
      {"remove what is not there",
       {{false, "10.0.0.0/8"}, {true, "11.0.0.0/8"}, {false, "12.0.0.0/8"}},
       {"11.0.0.0/8"}},
      {"whole space", {{true, "0.0.0.0/0"}}, {"0.0.0.0/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IPv4SetBuilder b;
    for (const auto& op : c.ops) op.add ? b.Add(P(op.prefix)) : b.Remove(P(op.prefix));
    EXPECT_EQ(texts(b.IPSet().Prefixes()), c.want);
  }
}

// Taking out the second and the second-last address gives 31 blocks in each half: one single
// address plus one block of every length from /2 to /31. Both edges of the space are kept, where
// computing the address after the last would overflow 32 bits.
TEST(IPv4SetBuilder, EndsOfTheAddressSpace) {
  IPv4SetBuilder b;
  b.Add(P("0.0.0.0/0"));
  b.Remove(P("0.0.0.1/32"));
  b.Remove(P("255.255.255.254/32"));
  auto got = texts(b.IPSet().Prefixes());
  // 0.0.0.0, then blocks doubling up to 64.0.0.0/2, halving down from
  // 128.0.0.0/2 to 255.255.255.252/31, then 255.255.255.255.
  ASSERT_EQ(got.size(), 62u);
  EXPECT_EQ(got[0], "0.0.0.0/32");
  EXPECT_EQ(got[1], "0.0.0.2/31");
  EXPECT_EQ(got[30], "64.0.0.0/2");
  EXPECT_EQ(got[31], "128.0.0.0/2");
  EXPECT_EQ(got[60], "255.255.255.252/31");
  EXPECT_EQ(got[61], "255.255.255.255/32");
}

// Random operations inside one /20 checked against a bitmap: the set holds
// exactly the right addresses, and the listing is minimal (no two listed
// blocks could merge into one aligned block) and sorted.
TEST(IPv4SetBuilder, MatchesABitmapOnRandomOperations) {
  constexpr uint32_t base = 0x0A000000;  // 10.0.0.0/20
  // The fixed seed repeats the same operations in every run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::bitset<4096> want;
    IPv4SetBuilder b;
    int ops = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      uint8_t bits = static_cast<uint8_t>(20 + rng() % 13);
      uint32_t size = 1u << (32 - bits);
      // Clearing the low bits aligns the block to its size: for a /24, an offset of 1000 becomes
      // 768. Lengths from 20 to 32 keep every block inside the /20.
      uint32_t off = (rng() % 4096) & ~(size - 1);
      bool add = rng() % 3 != 0;
      Prefix p{base + off + static_cast<uint32_t>(rng() % size), bits};  // host bits set on purpose
      add ? b.Add(p) : b.Remove(p);
      // The bitmap covers the whole block although p carries host bits, so the builder has to
      // ignore them.
      for (uint32_t a = off; a < off + size; ++a) want[a] = add;
    }
    IPv4Set set = b.IPSet();
    for (uint32_t a = 0; a < 4096; ++a) ASSERT_EQ(set.Contains(base + a), want[a]) << "round " << round;
    // Contains and the listing are separate ways to read the set, so the listing is turned back
    // into a bitmap and compared too.
    std::bitset<4096> covered;
    auto list = set.Prefixes();
    for (size_t i = 0; i < list.size(); ++i) {
      const Prefix& p = list[i];
      ASSERT_EQ(p.Masked(), p);
      for (uint64_t a = p.First(); a <= p.Last(); ++a) covered[a - base] = true;
      if (i > 0) {
        ASSERT_LT(list[i - 1].Last(), p.First());
        bool siblings =
            list[i - 1].bits == p.bits && p.bits > 0 &&
            Prefix{list[i - 1].addr, static_cast<uint8_t>(p.bits - 1)}.Masked().addr == list[i - 1].addr &&
            list[i - 1].Last() + 1 == p.First();
        ASSERT_FALSE(siblings) << list[i - 1].String() << " and " << p.String() << " should be one block";
      }
    }
    ASSERT_EQ(covered, want) << "round " << round;
  }
}

}  // namespace
}  // namespace tavrio::routing
