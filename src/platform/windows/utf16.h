// UTF-8 (the program's strings) to UTF-16 (the Windows API's wide strings)
// and back, at the boundary of every Win32 call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::platform::win {

// Fails on text that is not valid UTF-8.
[[nodiscard]] Result<std::wstring> Widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace tavrio::platform::win
