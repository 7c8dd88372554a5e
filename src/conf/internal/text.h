// Small text helpers shared by the configuration parser.
#pragma once

#include <string>
#include <string_view>

namespace tavrio::conf::internal {

std::string ToLowerASCII(std::string_view s);

// Decodings tried on a text that does not parse as given. Invalid input is
// replaced by U+FFFD; none of them fails.
std::string DecodeUTF8Lossy(std::string_view s);
// UTF-16 to UTF-8. `honourBOM`: a leading FE FF or FF FE selects the byte
// order and is dropped; otherwise `bigEndian` holds and a BOM is decoded as
// an ordinary character.
std::string DecodeUTF16(std::string_view s, bool bigEndian, bool honourBOM);

}  // namespace tavrio::conf::internal
