#include "platform/atomic_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"
#include "platform/windows/win32_error.h"

namespace tavrio::platform {

Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t /*mode*/) {
  auto target = win::Widen(path);
  if (!target) {
    return Error::WithPayload(fmt::format("open {}: the name is not valid UTF-8", path),
                              FileOpError{"open", EINVAL, path, ERROR_INVALID_NAME});
  }
  // CREATE_NEW makes the sibling exclusively: no existing file or link is
  // reused. The name carries the process id and a counter; a clash with a
  // leftover of another run just moves on to the next number.
  static std::atomic<unsigned> counter{0};
  std::wstring tmp;
  win::UniqueHandle h;
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    tmp = *target + *win::Widen(fmt::format(".tmp-{}-{}", GetCurrentProcessId(), counter++));
    h = win::UniqueHandle(
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h) return win::FileFailure("open", path, GetLastError());
  auto abandon = [&](const char* op, DWORD code) {
    h.Reset();
    DeleteFileW(tmp.c_str());
    return win::FileFailure(op, path, code);
  };
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h.Get(), data.data() + off, chunk, &n, nullptr)) return abandon("write", GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h.Get())) return abandon("sync", GetLastError());
  if (!h.Reset()) return abandon("close", GetLastError());
  // The rename is flushed before MoveFileExW returns.
  if (!MoveFileExW(tmp.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp.c_str());
    return win::FileFailure("rename", path, code);
  }
  return OK();
}

}  // namespace tavrio::platform
