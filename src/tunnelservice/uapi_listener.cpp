#include "tunnelservice/uapi_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netcfg/sys_error.h"
#include "platform/files.h"

namespace tavrio::tunnelservice {

Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& dir, const std::string& name) {
  if (auto st = platform::MakeDirs(dir, 0755); !st) return st.error();
  std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return netcfg::SysError("socket", errno);
  // A socket left by a run that died is replaced; only a socket is removed.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  // Created private from the start: no moment where others could connect.
  mode_t old = umask(0177);
  int rc = bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  umask(old);
  if (rc != 0 || listen(fd.Get(), 16) != 0) {
    if (rc == 0) e = errno;
    return netcfg::SysError("listen on " + path, e);
  }
  chmod(path.c_str(), 0600);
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
