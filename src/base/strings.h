// Trimming text. TrimSpace removes white space as Unicode defines it (the
// ASCII blanks, tabs, CR, LF, VT, FF and the Unicode space characters
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 in UTF-8); the others remove any byte of `cutset`. All return a
// view into `s`.
#pragma once

#include <string_view>

namespace tavrio::strings {

[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::string_view Trim(std::string_view s, std::string_view cutset);
[[nodiscard]] std::string_view TrimLeft(std::string_view s, std::string_view cutset);
[[nodiscard]] std::string_view TrimRight(std::string_view s, std::string_view cutset);

}  // namespace tavrio::strings
