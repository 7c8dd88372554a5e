/*
 * Checks the formats ParsePrefixList accepts and the exact errors it gives. The first non-blank
 * character separates JSON from plain text with one prefix per line. A JSON object holds a
 * "prefixes" list, while an array is tried first as objects with a hostname and then as strings.
 * One bad item fails the whole body, so callers never get a partial list.
 */
#include "routing/prefix_list.h"

#include <gtest/gtest.h>

#include "unit/routing/prefix_texts.h"

namespace tavrio::routing {
namespace {

TEST(ParsePrefixList, Accepts) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"text, CR LF, comments, host bits cleared, duplicates kept",
       "# list\r\n; another remark\r\n   # indented remark\r\n\r\n10.1.2.3/8\r\n  5.16.0.0/13  "
       "\r\n10.0.0.0/8",
       {"10.0.0.0/8", "5.16.0.0/13", "10.0.0.0/8"}},
      {"text of only comments", "# nothing\n", {}},
      {"leading blank lines before text", "\n\n \t1.2.3.0/24\n", {"1.2.3.0/24"}},
      {"json object",
       R"( {"prefixes": ["1.2.3.4/24", " ", "5.6.0.0/16"], "other": 1})",
       {"1.2.3.0/24", "5.6.0.0/16"}},
      {"json object without prefixes", R"({"x": []})", {}},
      {"json entries",
       R"([{"hostname": "1.2.3.0/24", "note": "x"}, {"hostname": ""}, {"other": 5}])",
       {"1.2.3.0/24"}},
      {"json strings", "\r\n[\"1.2.3.0/24\", \"\", null, \"9.9.9.9/32\"]", {"1.2.3.0/24", "9.9.9.9/32"}},
      {"empty json array", "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePrefixList(c.body);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(texts(*got), c.want);
  }
}

TEST(ParsePrefixList, Refuses) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"only blanks", " \r\n\t\n", "empty body"},
      {"nothing", "", "empty body"},
      {"ipv6 line", "# v4 only\n1.2.3.0/24\n2001:db8::/32\n",
       R"(line 3: "2001:db8::/32": expected IPv4 prefix)"},
      {"length above 32", "1.2.3.0/33\n",
       R"(line 1: "1.2.3.0/33": netip.ParsePrefix("1.2.3.0/33"): prefix length out of range)"},
      {"leading zero octet", "\n01.2.3.0/24\n",
       R"(line 2: "01.2.3.0/24": netip.ParsePrefix("01.2.3.0/24"): ParseAddr("01.2.3.0"): unable to parse IP)"},
      {"remark after a prefix", "1.2.3.0/24 # home\n",
       R"(line 1: "1.2.3.0/24 # home": netip.ParsePrefix("1.2.3.0/24 # home"): bad bits after slash: "24 # home")"},
      {"bare address", "1.2.3.4\n", R"(line 1: "1.2.3.4": netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"json string entry", R"(["1.2.3.0/24", "::/0"])", R"(entry 1: "::/0": expected IPv4 prefix)"},
      {"json mapped entry", R"([{"hostname": " ::ffff:1.2.3.0/120 "}])",
       R"(entry 0: "::ffff:1.2.3.0/120": expected IPv4 prefix)"},
      {"blank hostnames with other members: strings tried and fail", R"([{"hostname": " ", "x": 1}])",
       "json array: element 0: cannot use object as a string"},
      {"neither shape", R"([1])",
       "json array (both shapes failed): entries=element 0: cannot use number as an entry strings=element 0: "
       "cannot use number as a string"},
      {"json object of the wrong shape", R"({"prefixes": "1.2.3.0/24"})",
       "json object: \"prefixes\" is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePrefixList(c.body);
    ASSERT_FALSE(got.ok());
    // Compares the full text, so any change of wording in the parser has to be made here as well.
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Malformed JSON reports the reader's error.
  auto bad = ParsePrefixList("{\"prefixes\": [");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix only, since the rest of the message comes from the
  // JSON reader.
  EXPECT_EQ(bad.error().Text().rfind("json object: ", 0), 0u) << bad.error().Text();
}

// A line of 1048577 characters, one more than 1 MiB, stops the scan. The error names no line, and
// the good prefix before it is not returned.
TEST(ParsePrefixList, OverLongLine) {
  std::string body = "1.2.3.0/24\n" + std::string((1 << 20) + 1, 'x') + "\n";
  auto got = ParsePrefixList(body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "scan: token too long");
}

}  // namespace
}  // namespace tavrio::routing
