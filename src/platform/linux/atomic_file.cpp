/*
 * Writes a temporary sibling, syncs it, then renames it over the target, so a failure at any step
 * leaves the old file alone. The lambda failure builds the error; abandon also closes and unlinks
 * the sibling.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "base/sys_error.h"

namespace tavrio::platform {

Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  auto failure = [&](const char* op, int e) {
    return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(e)), FileOpError{op, e, path});
  };
  // mkstemp creates the sibling exclusively: no existing file or link is reused.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return failure("open", errno);
  // The errno arrives as an argument, taken before the close and unlink can overwrite it.
  auto abandon = [&](const char* op, int e) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return failure(op, e);
  };
  if (::fchmod(fd.Get(), mode & 07777) != 0) return abandon("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (::fsync(fd.Get()) != 0) return abandon("sync", errno);
  if (const int e = fd.Close(); e != 0) return abandon("close", e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failure("rename", e);
  }
  return OK();
}

}  // namespace tavrio::platform
