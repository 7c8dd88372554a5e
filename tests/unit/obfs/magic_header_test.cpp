/*
 * Covers the message type ranges that replace fixed type numbers: reading them from text, printing
 * them, drawing a value and checking that ranges do not overlap. Parsing yields an inclusive start
 * and end, which Generate draws from and Overlaps compares. Error texts are matched word for word,
 * so rewording one breaks these tests.
 */
#include "device/obfs/magic_header.h"

#include <gtest/gtest.h>

#include <set>

#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

// Printing gives the shortest form, not the input: leading zeros go, and a range with equal ends
// becomes a single number.
TEST(MagicHeaderTest, ParsesAndPrintsBack) {
  struct Case {
    const char* text;
    uint32_t start, end;
    const char* spec;
  } cases[] = {
      {"5", 5, 5, "5"},
      {"100-200", 100, 200, "100-200"},
      {"0", 0, 0, "0"},
      {"0-4294967295", 0, 4294967295u, "0-4294967295"},
      {"7-7", 7, 7, "7"},
      {"007", 7, 7, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = NewMagicHeader(c.text);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(h->start, c.start);
    EXPECT_EQ(h->end, c.end);
    EXPECT_EQ(h->GenSpec(), c.spec);
  }
}

// The text is split at the dash before any number is read, so "-5" fails on an empty first part
// and "5-" on an empty second one. Signs and spaces are not tolerated.
TEST(MagicHeaderTest, RejectsBadTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(failed to parse : strconv.ParseUint: parsing "": invalid syntax)"},
      {"-5", R"(failed to parse : strconv.ParseUint: parsing "": invalid syntax)"},
      {"a-7", R"(failed to parse a: strconv.ParseUint: parsing "a": invalid syntax)"},
      {"1-2-3", "bad format"},
      {"5-3", "wrong range specified"},
      {"+5", R"(failed to parse +5: strconv.ParseUint: parsing "+5": invalid syntax)"},
      {" 5", R"(failed to parse  5: strconv.ParseUint: parsing " 5": invalid syntax)"},
      {"4294967296", R"(failed to parse 4294967296: strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"5-", R"(failed to parse : strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = NewMagicHeader(c.text);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Text(), c.error);
  }
}

TEST(MagicHeaderTest, GenerateCoversTheRangeInclusive) {
  auto h = NewMagicHeader("100-200");
  ASSERT_TRUE(h.ok());
  std::set<uint32_t> seen;
  // With 101 possible values and 20000 draws, each is expected about 198 times, so a missing one
  // means a wrong range, not bad luck.
  for (int i = 0; i < 20000; ++i) {
    auto v = h->Generate();
    ASSERT_TRUE(v.ok());
    ASSERT_GE(*v, 100u);
    ASSERT_LE(*v, 200u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 101u);  // both ends and everything between

  MagicHeader single{5, 5};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(single.Generate().value(), 5u);
  testing::FailingRandom noDraw;  // one value takes nothing from the source
  EXPECT_EQ(single.Generate(noDraw).value(), 5u);

  // The whole 32-bit space works and draws from all of it.
  MagicHeader all{0, 4294967295u};
  // The full range holds 2^32 values, a count that wraps to 0 in 32 bits. All-ones input must
  // still reach the top value.
  testing::ConstRandom ff(0xff);
  EXPECT_EQ(all.Generate(ff).value(), 4294967295u);
  testing::FailingRandom bad;
  EXPECT_FALSE(all.Generate(bad).ok());
}

// Ends are inclusive, so 1-5 and 5-9 share 5 while 1-4 and 5-9 only touch. The 10-20 against 12-13
// row has one range wholly inside the other.
TEST(MagicHeaderTest, OverlapAndDisjointCheck) {
  struct Case {
    MagicHeader a, b;
    bool overlap;
  } cases[] = {
      {{1, 1}, {1, 1}, true},      {{1, 5}, {5, 9}, true},    {{5, 9}, {1, 5}, true},
      {{1, 4}, {5, 9}, false},     {{10, 20}, {12, 13}, true}, {{0, 4294967295u}, {7, 7}, true},
      {{7, 7}, {8, 8}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Overlaps(c.a, c.b), c.overlap) << c.a.GenSpec() << " vs " << c.b.GenSpec();
  }
  EXPECT_TRUE(CheckHeadersDisjoint(DefaultHeaders()).ok());
  Headers h = DefaultHeaders();
  h[0] = {7, 7};
  h[1] = {7, 7};
  auto st = CheckHeadersDisjoint(h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "headers must not overlap");
  // Neighbouring entries are disjoint here, so comparing only adjacent pairs would miss that 150
  // lies in 100-200.
  h = {MagicHeader{100, 200}, MagicHeader{300, 400}, MagicHeader{500, 600}, MagicHeader{150, 150}};
  EXPECT_FALSE(CheckHeadersDisjoint(h).ok());  // first and last overlap
}

}  // namespace
}  // namespace tavrio::device::obfs
