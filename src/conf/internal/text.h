// Small text helpers shared by the configuration parser.
#pragma once

#include <string>
#include <string_view>

namespace tavrio::conf::internal {

// Removes leading and trailing white space: ASCII blanks, tabs, CR, LF, VT,
// FF and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Decodings tried on a text that does not parse as given. Invalid input is
// replaced by U+FFFD; none of them fails.
std::string DecodeUTF8Lossy(std::string_view s);
// UTF-16 to UTF-8. `honourBOM`: a leading FE FF or FF FE selects the byte
// order and is dropped; otherwise `bigEndian` holds and a BOM is decoded as
// an ordinary character.
std::string DecodeUTF16(std::string_view s, bool bigEndian, bool honourBOM);

}  // namespace tavrio::conf::internal
