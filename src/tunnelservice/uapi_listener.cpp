#include "tunnelservice/uapi_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/sys_error.h"
#include "platform/files.h"

namespace tavrio::tunnelservice {

Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& dir, const std::string& name) {
  if (auto st = platform::MakeDirs(dir, 0755); !st) return st.error();
  std::string path = dir + "/" + name + ".sock";
  // The socket is made inside a fresh 0700 folder (mkdtemp), where nobody
  // else can reach it whatever mode the umask gives it, made 0600 there and
  // then renamed into place: at its public path it is private from the
  // start, and the process umask, which other threads rely on, is never
  // changed.
  std::string privateDir = dir + "/." + name + ".XXXXXX";
  if (!mkdtemp(privateDir.data())) return SysError("create a private folder in " + dir, errno);
  std::string inner = privateDir + "/s";
  auto dropPrivate = [&] {
    unlink(inner.c_str());
    rmdir(privateDir.c_str());
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || inner.size() >= sizeof addr.sun_path) {
    dropPrivate();
    return Error("socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, inner.c_str(), inner.size() + 1);

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    int e = errno;
    dropPrivate();
    return SysError("socket", e);
  }
  auto fail = [&](const std::string& what, int e) -> Error {
    fd.Reset();
    dropPrivate();
    return SysError(what, e);
  };
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("listen on " + path, errno);
  if (chmod(inner.c_str(), 0600) != 0 || listen(fd.Get(), 16) != 0) return fail("listen on " + path, errno);
  // A socket left by a run that died is replaced; anything else at the
  // path is not ours to remove.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return fail("listen on " + path, EEXIST);
  }
  if (rename(inner.c_str(), path.c_str()) != 0) return fail("listen on " + path, errno);
  dropPrivate();
  return std::unique_ptr<UAPIListener>(new UAPIListener(std::move(fd), path));
}

UAPIListener::~UAPIListener() { Close(); }

void UAPIListener::Serve(Handler h) {
  handler_ = std::move(h);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void UAPIListener::acceptLoop() {
  for (;;) {
    int c = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was closed
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      close(c);
      return;
    }
    conns_.push_back(c);
    workers_.emplace_back([this, c] {
      auto conn = ipc::NewFdConn(c);
      handler_(*conn);
      std::lock_guard lk2(mu_);
      conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
      conn.reset();  // closes c while it can no longer be shut down by Close
    });
  }
}

void UAPIListener::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    shutdown(fd_.Get(), SHUT_RDWR);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    workers.swap(workers_);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (auto& w : workers_) workers.push_back(std::move(w));
    workers_.clear();
    for (int c : conns_) shutdown(c, SHUT_RDWR);
  }
  for (auto& w : workers) w.join();
  fd_.Reset();
  unlink(path_.c_str());
}

}  // namespace tavrio::tunnelservice
