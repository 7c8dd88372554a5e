// Replacing a file so that a crash at any moment leaves either the old or
// the new content, never a truncated file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::platform {

// Which step of a file operation failed, the system error number and the
// path it failed on.
struct FileOpError {
  std::string op;  // "open", "chmod", "write", "sync", "close", "rename", "read" or "mkdir"
  int err = 0;  // errno, or the errno meaning the same as the system's own code
  std::string path;
  uint32_t native = 0;  // the system's own code where it has one (GetLastError on Windows)
};

// Writes `data` to a new, uniquely named sibling of `path` with permissions
// `mode` (not narrowed by the umask), flushes it to disk and renames it over
// `path`. On failure the sibling is removed, `path` is untouched, and the
// error ("<op> <path>: <reason>") carries a FileOpError payload. On Windows
// the sibling replaces `path` with MoveFileExW (write-through) and `mode`
// is not applied: files under the user's profile inherit its access list.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

}  // namespace tavrio::platform
