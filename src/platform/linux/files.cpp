/*
 * Thin wrappers over the POSIX file calls that retry reads and writes interrupted by signals;
 * those that return an Error build it through failure, with a FileOpError payload. IsNotExist
 * reads that payload back, and MakePrivateDirs builds on MakeDirs before tightening the mode.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tavrio::platform {
namespace {

Error failure(const char* op, const std::string& path, int e) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(e)), FileOpError{op, e, path});
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool IsNotExist(const Error& err) {
  const auto* e = err.Find<FileOpError>();
  return e && e->err == ENOENT;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return failure("mkdir", path, ENOENT);
  // Grows the prefix one component at a time: "/a/b" makes "/a", then "/a/b". Searching from pos +
  // 1 steps over a leading slash.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // "/" itself, or "a//b"
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return failure("mkdir", part, errno);
  }
  struct stat st {};
  // EEXIST was accepted above even for a plain file, so the final path is checked here; stat
  // follows a link to a folder.
  if (::stat(path.c_str(), &st) != 0) return failure("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return failure("mkdir", path, ENOTDIR);
  return OK();
}

Status MakePrivateDirs(const std::string& path) {
  if (auto st = MakeDirs(path, 0700); !st) return st;
  if (::chmod(path.c_str(), 0700) != 0) return failure("chmod", path, errno);
  return OK();
}

Result<UniqueFd> OpenPrivateAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure("open", path, errno);
  // The mode given to open applies only to a file it creates, so an existing one is narrowed here.
  if (::fchmod(fd.Get(), 0600) != 0) return failure("chmod", path, errno);
  return fd;
}

int WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // After a short write of 4 bytes out of 10, the loop goes on with the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tavrio::platform
