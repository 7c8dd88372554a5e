/*
 * Checks that Complement returns the IPv4 space minus the given prefixes and minus
 * kReservedRanges, as a sorted list of aligned blocks. The embedded snapshot, parsed by
 * ParsePrefixList, serves as the realistic input, so its own layout is tested first. Some checks
 * compare known blocks, others rebuild a set from the result and count addresses.
 */
#include "routing/complement.h"

#include <gtest/gtest.h>

#include "routing/ipv4_set_builder.h"
#include "routing/prefix_list.h"
#include "routing/snapshot.h"

namespace tavrio::routing {
namespace {

std::vector<Prefix> snapshot() {
  auto p = ParsePrefixList(EmbeddedSnapshot());
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : std::vector<Prefix>{};
}

TEST(EmbeddedSnapshot, Shape) {
  std::string_view s = EmbeddedSnapshot();
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find("\r\n", pos);
    // Must be fatal: npos + 2 wraps to 1, and the loop would never end.
    ASSERT_NE(end, std::string_view::npos) << "every line ends in CR LF";
    lines.push_back(s.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 37u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].front(), '#');
  auto prefixes = snapshot();
  ASSERT_EQ(prefixes.size(), 34u);
  EXPECT_EQ(prefixes.front().String(), "5.16.0.0/13");
  EXPECT_EQ(prefixes.back().String(), "217.69.128.0/20");
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // The three remark lines come first, so prefix i stands on line i + 3.
    EXPECT_EQ(lines[i + 3], prefixes[i].String()) << "written in canonical form";
    if (i) {
      EXPECT_LT(prefixes[i - 1].Last(), prefixes[i].First()) << "sorted and disjoint";
    }
  }
}

TEST(Complement, OfNothingIsTheUnreservedSpace) {
  auto c = Complement({});
  ASSERT_EQ(c.size(), 51u);
  const char* head[] = {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/7", "11.0.0.0/8"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c[i].String(), head[i]);
  EXPECT_EQ(c[49].String(), "200.0.0.0/5");
  EXPECT_EQ(c[50].String(), "208.0.0.0/4");
}

TEST(Complement, OfTheSnapshot) {
  auto domestic = snapshot();
  auto c = Complement(domestic);
  EXPECT_EQ(c.size(), 364u);
  // Exactly the addresses that are neither reserved nor domestic.
  IPv4SetBuilder b;
  for (const auto& p : c) b.Add(p);
  IPv4Set set = b.IPSet();
  for (const auto& p : domestic) {
    EXPECT_FALSE(set.Contains(p.First())) << p.String();
    EXPECT_FALSE(set.Contains(p.Last())) << p.String();
    // An address just outside the block must remain, or too much was cut. One side is enough,
    // since the other may touch another removed block.
    EXPECT_TRUE(set.Contains(p.First() - 1) || set.Contains(p.Last() + 1)) << p.String();
  }
  for (const auto& r : kReservedRanges) EXPECT_FALSE(set.Contains(r.First())) << r.String();
  uint64_t total = 0;
  for (const auto& p : c) total += uint64_t{1} << (32 - p.bits);
  uint64_t domesticSize = 0;
  for (const auto& p : domestic) domesticSize += uint64_t{1} << (32 - p.bits);
  uint64_t reserved = 0;
  for (const auto& r : kReservedRanges) reserved += uint64_t{1} << (32 - r.bits);
  // The three groups must tile the whole space without overlap. A /13 adds 2^19 addresses, and the
  // sum of 2^32 needs 64 bits.
  EXPECT_EQ(total + domesticSize + reserved, uint64_t{1} << 32);
}

TEST(Complement, HostBitsAreIgnored) {
  Prefix withHost{0x0B010203, 8};  // 11.1.2.3/8
  auto c = Complement({withHost});
  EXPECT_EQ(c.size(), 50u);
  for (const auto& p : c) EXPECT_NE(p.String(), "11.0.0.0/8");
}

TEST(Complement, EverythingRemovedGivesNothing) { EXPECT_TRUE(Complement({Prefix{0, 0}}).empty()); }

}  // namespace
}  // namespace tavrio::routing
