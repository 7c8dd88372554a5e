// Reading whole files and creating folders, with errors that say which step
// failed ("<op> <path>: <reason>") and carry a FileOpError payload, so
// callers test the errno (ENOENT: not there) rather than the text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/atomic_file.h"

namespace tavrio::platform {

// The whole content of the file at `path`. Fails with op "open" or "read".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Whether `err` (anywhere along its chain) is a file operation that failed
// because the path does not exist.
[[nodiscard]] bool IsNotExist(const Error& err);

// Creates `path` and every missing folder above it with `mode` (narrowed by
// the umask, as mkdir does); folders that exist keep their mode. Fails with
// op "mkdir" when a part cannot be made, or when `path` exists and is not a
// folder (ENOTDIR).
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);

// MakeDirs, then `path` (also when it existed) is made accessible to this
// user only: mode 0700 on Linux ("chmod <path>: <reason>" when that fails);
// on Windows folders keep the access list they inherit from the user's
// profile, which is private already.
[[nodiscard]] Status MakePrivateDirs(const std::string& path);

// Opens `path` for appending, created when missing, readable and writable
// by this user only (Linux: 0600, also when the file existed, and a
// symbolic link is refused). Fails with op "open" or "chmod".
[[nodiscard]] Result<UniqueFd> OpenPrivateAppend(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0,
// or the errno of the write that failed.
[[nodiscard]] int WriteFull(int fd, std::string_view data);

}  // namespace tavrio::platform
