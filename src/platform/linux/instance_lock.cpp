#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tavrio::platform {
namespace {

class fileLock : public InstanceLock {
 public:
  fileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~fileLock() override {
    // Still locked here: a later process that opened the old file finds it
    // unlinked and opens the path again (see AcquireInstanceLock).
    unlink(path_.c_str());
    fd_.Reset();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".lock";
  // A holder that is leaving unlinks the file while it still holds the lock,
  // so a lock taken on a file that is no longer (or no longer the same file)
  // at `path` is dropped and taken again. flock locks belong to the open
  // file, so a second open in this process does not get the lock either.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return SysError("single-instance lock " + path);
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return SysError("single-instance lock " + path);
      return std::unique_ptr<InstanceLock>();
    }
    struct stat held {
    }, named{};
    if (fstat(fd.Get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::unique_ptr<InstanceLock>(new fileLock(path, std::move(fd)));
    }
  }
  return Error("single-instance lock " + path + ": keeps being replaced");
}

}  // namespace tavrio::platform
