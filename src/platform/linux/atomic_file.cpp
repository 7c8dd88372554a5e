#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrio::platform {

Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  auto failure = [&](const char* op, int e) {
    return Error::WithPayload(fmt::format("{} {}: {}", op, path, std::strerror(e)), FileOpError{op, e});
  };
  // mkstemp creates the sibling exclusively: no existing file or link is reused.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failure("open", errno);
  auto abandon = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(op, e);
  };
  if (::fchmod(fd, mode & 07777) != 0) return abandon("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failure("close", e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failure("rename", e);
  }
  return OK();
}

}  // namespace tavrio::platform
