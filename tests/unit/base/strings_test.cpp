#include "base/strings.h"

#include <gtest/gtest.h>

namespace tavrio::strings {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0 \tkey\r\xe3\x80\x80", "key"},
      {"\xc2\x85 a b \xe2\x80\xaf", "a b"},    // U+0085, U+202F; inner spaces stay
      {"\xef\xbb\xbfkey", "\xef\xbb\xbfkey"},  // a BOM is not space
      {"key\xe2\x80", "key\xe2\x80"},          // a cut-off sequence is not space
      {"\xe2\x80\x8bkey", "\xe2\x80\x8bkey"},  // U+200B (zero width) is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Trim, Cutsets) {
  EXPECT_EQ(Trim(" \t a b\t ", " \t"), "a b");
  EXPECT_EQ(Trim("\n a \n", " \t"), "\n a \n");
  EXPECT_EQ(TrimLeft("//api/v1/", "/"), "api/v1/");
  EXPECT_EQ(TrimRight("https://x/base//", "/"), "https://x/base");
  EXPECT_EQ(TrimRight("id\r\n \n", "\r\n "), "id");
  EXPECT_EQ(TrimLeft("///", "/"), "");
  EXPECT_EQ(TrimRight("", "/"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

}  // namespace
}  // namespace tavrio::strings
