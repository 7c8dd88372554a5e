/*
 * Checks ParsePrefix through two tables: texts it accepts, with their String() forms before and
 * after Masked(), and texts it refuses, with the exact error wording. An accepted prefix keeps its
 * host bits until Masked() clears them. Refusals come in two kinds, which the second table tells
 * apart by whether the error holds a NotIPv4.
 */
#include "routing/prefix.h"

#include <gtest/gtest.h>

namespace tavrio::routing {
namespace {

TEST(ParsePrefix, Accepts) {
  struct Case {
    const char* text;
    const char* str;     // String() of the parsed prefix
    const char* masked;  // String() after Masked()
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32", "255.255.255.255/32"},
      {"192.168.1.129/25", "192.168.1.129/25", "192.168.1.128/25"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.str);
    // A /25 leaves 7 host bits, so the final octet 129 (128 + 1) masks to 128.
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
  auto p = ParsePrefix("10.0.0.0/8");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->First(), 0x0A000000u);
  EXPECT_EQ(p->Last(), 0x0AFFFFFFu);
}

TEST(ParsePrefix, Refuses) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: a NotIPv4 refusal
  };
  const Case cases[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"010.0.0.0/8", R"(netip.ParsePrefix("010.0.0.0/8"): ParseAddr("010.0.0.0"): unable to parse IP)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0/8", R"(netip.ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): unable to parse IP)"},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"2001:db8::/129", R"(netip.ParsePrefix("2001:db8::/129"): prefix length out of range)"},
      {"2001:db8::/32", nullptr},
      {"::ffff:10.0.0.0/104", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    // IPv6 input reaches the nullptr branch only when it is otherwise well formed: 2001:db8::/129
    // is reported for its length and carries no NotIPv4.
    if (c.error) {
      EXPECT_EQ(p.error().Text(), c.error);
      EXPECT_EQ(p.error().Find<NotIPv4>(), nullptr);
    } else {
      EXPECT_NE(p.error().Find<NotIPv4>(), nullptr) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrio::routing
