/*
 * Checks the two helpers that prepare foreign text for a log line: one hides all but the tail of a
 * value, the other keeps text on one line and within a size.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

namespace tavrio::log {
namespace {

// Up to four characters nothing is shown, since the tail would be the whole value; from five on,
// the last four appear.
TEST(LogText, RedactedShowsOnlyTheLastFourCharacters) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"abc", "***"}, {"abcd", "***"}, {"abcde", "***bcde"}, {"pub-8f1d2c3b4a5e6f70", "***6f70"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Redacted(tc.in), tc.out) << tc.in;
}

// The limit counts escaped output, but the mark counts input bytes: "abc\n" needs five bytes
// escaped, so at 4 the whole escape goes and one byte is reported cut. The mark itself comes on
// top of the limit.
TEST(LogText, SingleLineEscapesAndCuts) {
  struct {
    const char* name;
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"plain", "page loaded", 100, "page loaded"},
      {"forged line", "ok\n2026/01/01 00:00:00 [app] FORGED LINE", 100,
       "ok\\n2026/01/01 00:00:00 [app] FORGED LINE"},
      {"carriage return and tab", "a\rb\tc", 100, "a\\rb\\tc"},
      {"other controls and DEL", std::string("\x1b[31m\x7f\x00z", 8), 100, "\\x1b[31m\\x7f\\x00z"},
      {"backslash cannot fake an escape", "a\\nb", 100, "a\\\\nb"},
      {"unicode separators", "a\u2028b\u2029c\u0085d", 100, "a\\u2028b\\u2029c\\u0085d"},
      {"other UTF-8 kept", "Ошибка ✓", 100, "Ошибка ✓"},
      {"cut", "abcdefghij", 4, "abcd ...[6 bytes cut]"},
      {"cut never splits an escape", "abc\n", 4, "abc ...[1 bytes cut]"},
      {"cut never splits UTF-8", "aЖ", 2, "a ...[2 bytes cut]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SingleLine(tc.in, tc.max), tc.out) << tc.name;

  const std::string big(100000, 'x');
  const std::string line = SingleLine(big, 4096);
  EXPECT_EQ(line, std::string(4096, 'x') + " ...[95904 bytes cut]");
}

}  // namespace
}  // namespace tavrio::log
