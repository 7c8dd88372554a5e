/*
 * Trims the ends of a string by narrowing a view, without copying, so a result is valid only as
 * long as the caller's text. White space is matched as whole UTF-8 sequences, while the cutset
 * functions compare single bytes, so a multi-byte character in a cutset acts as several
 * independent bytes.
 */
#include "base/strings.h"

namespace tavrio::strings {
namespace {

// Length of the UTF-8 encoded white-space character at the start of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The range from \t to \r also takes in LF, VT and FF.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the UTF-8 encoded white-space character at the end of s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole suffix. For "a b", n = 2 looks at " b", where a space of
    // length 1 is found; accepting it would cut the "b" as well.
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const size_t i = s.find_first_not_of(cutset);
  // Text made up only of cutset bytes yields an empty view.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

}  // namespace tavrio::strings
