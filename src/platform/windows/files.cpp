/*
 * File helpers over the Win32 calls, taking UTF-8 paths and widening them before use. Failures
 * name the operation and the path, and IsNotExist picks the missing-file case out of them by its
 * errno value. Folders are made one level at a time from the root down. Appending hands out a C
 * runtime descriptor, which WriteFull can then write to.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"
#include "platform/windows/win32_error.h"

namespace tavrio::platform {
namespace {

// Carries EINVAL, so IsNotExist does not take a malformed name for a missing file.
Error badName(const char* op, const std::string& path) {
  return Error::WithPayload(fmt::format("{} {}: the name is not valid UTF-8", op, path),
                            FileOpError{op, EINVAL, path, ERROR_INVALID_NAME});
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Where the folders that can be made begin: past "C:\", "\\server\share\"
// or a leading separator.
size_t firstMakeable(const std::string& path) {
  // For "C:" alone, path[2] is the string's terminating null, which is no separator, so the result
  // is 2.
  if (path.size() >= 2 && path[1] == ':') return isSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    size_t seps = 0;
    for (size_t i = 2; i < path.size(); ++i) {
      // The second separator after the leading pair ends the share name: "\\srv\share\x" gives 12,
      // the index of "x".
      if (isSeparator(path[i]) && ++seps == 2) return i + 1;
    }
    return path.size();
  }
  return isSeparator(path[0]) ? 1 : 0;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto wide = win::Widen(path);
  if (!wide) return badName("open", path);
  // Sharing everything lets others write, rename or delete the file while it is being read.
  win::UniqueHandle h(CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win::FileFailure("open", path, GetLastError());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      return win::FileFailure("read", path, GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
  }
}

bool IsNotExist(const Error& err) {
  const auto* e = err.Find<FileOpError>();
  return e && e->err == ENOENT;
}

Status MakeDirs(const std::string& path, mode_t /*mode*/) {
  // Folders inherit the access list of the folder they are made in.
  if (path.empty()) return win::FileFailure("mkdir", path, ERROR_PATH_NOT_FOUND);
  // Each separator and the end of the path close one level: "C:\a\b" starts at 3 and makes "C:\a",
  // then "C:\a\b".
  for (size_t pos = firstMakeable(path); pos <= path.size(); ++pos) {
    if (pos != path.size() && !isSeparator(path[pos])) continue;
    const std::string part = path.substr(0, pos);
    // Skips the empty levels that doubled or trailing separators give, and a bare drive.
    if (part.empty() || isSeparator(part.back()) || (part.size() == 2 && part[1] == ':')) continue;
    auto wide = win::Widen(part);
    if (!wide) return badName("mkdir", part);
    if (!CreateDirectoryW(wide->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return win::FileFailure("mkdir", part, GetLastError());
    }
  }
  auto wide = win::Widen(path);
  if (!wide) return badName("mkdir", path);
  // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the last level is
  // checked to be a folder.
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::FileFailure("mkdir", path, GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return win::FileFailure("mkdir", path, ERROR_DIRECTORY);
  return OK();
}

Status MakePrivateDirs(const std::string& path) { return MakeDirs(path, 0700); }

Result<UniqueFd> OpenPrivateAppend(const std::string& path) {
  auto wide = win::Widen(path);
  if (!wide) return badName("open", path);
  // A descriptor of the C runtime over a handle that child processes do not
  // inherit; the file inherits the folder's (private) access list.
  win::UniqueHandle h(CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win::FileFailure("open", path, GetLastError());
  // On success the descriptor owns the handle, so h must let go of it or it would be closed twice;
  // on failure h still closes it. Binary mode keeps newlines as written.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.Get()), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) return win::FileFailure("open", path, ERROR_TOO_MANY_OPEN_FILES);
  (void)h.Release();
  return UniqueFd(fd);
}

// Returns 0 once everything is written, else errno. Part of the data may already be written by
// then.
int WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    // _write returns an int, so a chunk of at most 1 GiB keeps its count in range.
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = _write(fd, data.data(), chunk);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tavrio::platform
