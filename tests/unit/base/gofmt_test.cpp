/*
 * Checks that quoting and duration texts match the forms Go prints. Both groups are parameterised:
 * a row of input and expected text is one test, so a new case needs only a new row.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace tavrio::gofmt {
namespace {

using namespace std::chrono_literals;

// One input with the expected result of both functions, so each row also shows where the two
// differ.
struct quoteCase {
  std::string in, quoted, backQuoted;
};

class QuoteTest : public ::testing::TestWithParam<quoteCase> {};

TEST_P(QuoteTest, RendersLikeTheQuotingVerbs) {
  EXPECT_EQ(Quote(GetParam().in), GetParam().quoted);
  EXPECT_EQ(BackQuote(GetParam().in), GetParam().backQuoted);
}

// BackQuote falls back to the double-quoted form when the text holds a newline, another control
// character, DEL, a broken byte or a backquote. A tab alone stays raw between backquotes, while
// "a\nb\tc" is escaped whole because of its newline. U+2028 and U+00A0 are escaped by Quote but
// kept by BackQuote.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(quoteCase{"", "\"\"", "``"},
                      quoteCase{"127.0.0.1:8080", "\"127.0.0.1:8080\"", "`127.0.0.1:8080`"},
                      quoteCase{"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\"", "`say \"hi\"\\`"},
                      quoteCase{"a\nb\tc", "\"a\\nb\\tc\"", "\"a\\nb\\tc\""},
                      quoteCase{"tab\tonly", "\"tab\\tonly\"", "`tab\tonly`"},
                      quoteCase{"Привет", "\"Привет\"", "`Привет`"},
                      quoteCase{"bad\xff", "\"bad\\xff\"", "\"bad\\xff\""},
                      quoteCase{"del\x7f", "\"del\\x7f\"", "\"del\\x7f\""},
                      quoteCase{"ls\u2028", "\"ls\\u2028\"", "`ls\u2028`"},
                      quoteCase{"nb\u00a0sp", "\"nb\\u00a0sp\"", "`nb\u00a0sp`"},
                      quoteCase{"back`tick", "\"back`tick\"", "\"back`tick\""},
                      quoteCase{"\x01", "\"\\x01\"", "\"\\x01\""}));

struct durationCase {
  std::chrono::nanoseconds d;
  std::string text;
};

class DurationTest : public ::testing::TestWithParam<durationCase> {};

TEST_P(DurationTest, FormatsLikeDurationValues) { EXPECT_EQ(FormatDuration(GetParam().d), GetParam().text); }

// From one second up, the lower units are written even when zero, so 90 minutes is "1h30m0s", and
// a fraction joins the seconds, as in "3h2m1.1s". Below a second a single smaller unit is used:
// 1500 ns is "1.5µs". Zero is "0s".
INSTANTIATE_TEST_SUITE_P(Cases, DurationTest,
                         ::testing::Values(durationCase{12h, "12h0m0s"}, durationCase{1min, "1m0s"},
                                           durationCase{6s, "6s"}, durationCase{0s, "0s"},
                                           durationCase{1500ms, "1.5s"}, durationCase{250ms, "250ms"},
                                           durationCase{90min, "1h30m0s"}, durationCase{1us, "1µs"},
                                           durationCase{1500ns, "1.5µs"}, durationCase{999ns, "999ns"},
                                           durationCase{-5s, "-5s"},
                                           durationCase{3h + 2min + 1s + 100ms, "3h2m1.1s"}));

TEST(BoolTest, TrueFalse) {
  EXPECT_STREQ(Bool(true), "true");
  EXPECT_STREQ(Bool(false), "false");
}

}  // namespace
}  // namespace tavrio::gofmt
