/*
 * Turns a Win32 error code into readable text, an errno value or an Error with a payload. Both
 * error builders take their wording from Win32Text. Win32Error attaches a Win32Code that
 * Win32CodeOf finds again, while FileFailure attaches a FileOpError holding the errno and the raw
 * code.
 */
#include "platform/windows/win32_error.h"

#include <windows.h>

#include <cerrno>

#include "platform/atomic_file.h"
#include "platform/windows/utf16.h"

namespace tavrio::platform::win {

std::string Win32Text(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores its own buffer in `buf`, hence the cast of the pointer's
  // address, and LocalFree must release it. IGNORE_INSERTS leaves sequences like %1 alone, as no
  // arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied", which fits inside a longer message.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("Win32 error {}", code);
  return Narrow(text);
}

Error Win32Error(const std::string& what, uint32_t code) {
  return Error::Wrap(what, Error::WithPayload(Win32Text(code), Win32Code{code}));
}

int ErrnoOfWin32(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

Error FileFailure(const char* op, const std::string& path, uint32_t code) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, Win32Text(code)),
                            FileOpError{op, ErrnoOfWin32(code), path, code});
}

uint32_t Win32CodeOf(const Error& err) {
  const Win32Code* c = err.Find<Win32Code>();
  return c ? c->code : 0;
}

}  // namespace tavrio::platform::win
