/*
 * Converts between UTF-8 and UTF-16, calling the system once for the length and once for the text.
 * Widen reports malformed input as an error, while Narrow has no error to return and gives an
 * empty string on failure.
 */
#include "platform/windows/utf16.h"

#include <windows.h>

#include <climits>

namespace tavrio::platform::win {

Result<std::wstring> Widen(std::string_view utf8) {
  // The system call rejects a zero length, so empty text is answered here.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return Error("text too long for the Windows API");
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return Error("text is not valid UTF-8");
  // The length was passed explicitly, so n counts no terminator.
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return std::string();
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace tavrio::platform::win
