#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/unique_fd.h"
#include "ipc/conn.h"
#include "base/sys_error.h"

namespace tavrio::ipc {
namespace {

class FdConn : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
  }

  Status Write(std::span<const uint8_t> buf) override {
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::send(fd_.Get(), buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        const ssize_t w = ::write(fd_.Get(), buf.data() + off, buf.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Error(ErrnoText(errno));
        }
        off += static_cast<size_t>(w);
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(ErrnoText(errno));
      }
      off += static_cast<size_t>(n);
    }
    return OK();
  }

  void Close() override {
    std::lock_guard l(mu_);
    if (fd_) {
      ::shutdown(fd_.Get(), SHUT_RDWR);
      fd_.Reset();
    }
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Conn> NewFdConn(int fd) { return std::make_unique<FdConn>(fd); }

}  // namespace tavrio::ipc
