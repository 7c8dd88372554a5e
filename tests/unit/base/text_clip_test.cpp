/*
 * Checks that text is clipped to a byte limit without splitting a UTF-8 character, and that an
 * ellipsis marks the cut.
 */
#include "base/text_clip.h"

#include <gtest/gtest.h>

namespace tavrio {
namespace {

TEST(ClipTextTest, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  const std::string cyr = "Ошибка";              // two bytes per letter
  const std::string emoji = "\xF0\x9F\x94\x92";  // one four-byte sequence
  // The limit is in bytes and leaves out the ellipsis. With two-byte letters, 5 falls inside the
  // third one, so two letters (4 bytes) remain; the emoji after "ab" ends at byte 6, so a limit of
  // 5 drops it whole.
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 5, ""},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one byte over", "abcdef", 5, "abcde\u2026"},
      {"cut after a whole letter", cyr, 4, "Ош\u2026"},
      {"cut inside a letter drops it", cyr, 5, "Ош\u2026"},
      {"cut inside a four-byte sequence", "ab" + emoji + "cd", 5, "ab\u2026"},
      {"cut right after a four-byte sequence", "ab" + emoji + "cd", 6, "ab" + emoji + "\u2026"},
      {"invalid bytes are cut where they fall", std::string("\xFF\xFE\xFD\xFC", 4), 2, "\xFF\xFE\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClipText(c.in, c.max), c.want);
  }
}

TEST(ClipTextTest, DefaultBoundsAForeignBody) {
  const std::string page = "<html>" + std::string(4 << 20, 'x') + "</html>";
  const std::string clipped = ClipText(page);
  // The page is plain ASCII, so the cut lands exactly on the default limit.
  EXPECT_EQ(clipped.size(), kQuotedBodyBytes + std::string("\u2026").size());
  EXPECT_EQ(clipped.rfind("<html>xxx", 0), 0u);
}

}  // namespace
}  // namespace tavrio
