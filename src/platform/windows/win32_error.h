// Errors of Win32 calls: the system's own description of the GetLastError
// code (FormatMessageW) and the code as a payload, so callers test codes
// rather than texts.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::platform::win {

struct Win32Code {
  uint32_t code = 0;
};

// The system's description of `code`, without the trailing line break;
// "Win32 error N" when the system has none.
std::string Win32Text(uint32_t code);

// "what: <description>" with the Win32Code payload.
Error Win32Error(const std::string& what, uint32_t code);

// The errno that means the same as `code` for callers that test errno
// values (ENOENT for a missing file or folder, EACCES, EEXIST, ENOTDIR,
// ENOSPC); EIO for the rest.
int ErrnoOfWin32(uint32_t code);

// "<op> <path>: <description>" with a FileOpError payload (the errno of
// ErrnoOfWin32 and the Win32 code).
Error FileFailure(const char* op, const std::string& path, uint32_t code);

// The Win32 code carried along err's chain, or 0.
uint32_t Win32CodeOf(const Error& err);

}  // namespace tavrio::platform::win
