/*
 * Lets one process per identifier run and passes later launches to it. Acquire tries the lock: the
 * loser connects to the socket and sends its arguments as one JSON object, the winner binds that
 * socket and starts a thread running serve. That thread takes connections one at a time, reads
 * until the sender closes, and calls the handler itself. A pipe carries the stop request from the
 * destructor, which joins the thread before closing the descriptors.
 */
#include "shell/common/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "base/sys_error.h"

namespace tavrio::shell {
namespace {

// Checked before a read, so one more buffer can be taken in: at most 65536 + 4096 = 69632 bytes.
constexpr size_t maxMessage = 64 * 1024;

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when the process at the other end of `fd` runs as this user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == geteuid();
}

Status handOver(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return Error("single-instance socket path too long");
  // Arguments may hold bytes that are not UTF-8; replace substitutes them where dump would
  // otherwise throw.
  const std::string msg = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
  // The first instance may hold the lock a moment before its socket listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return SysError("single-instance socket");
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peerIsUs(fd.Get())) return Error("single-instance socket " + path + " belongs to another user");
      size_t off = 0;
      while (off < msg.size()) {
        // A send may take only part of the message. MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE, which by default would end this process.
        ssize_t n = send(fd.Get(), msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // No length is sent: closing the descriptor on return tells serve the message is complete.
      if (off == msg.size()) return OK();
      return Error("single-instance hand-over failed");
    }
    fd.Reset();
    if (std::chrono::steady_clock::now() >= deadline) {
      return SysError("another instance is running but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& dir, const std::string& id,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd, Handler onSecond) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socketPath_ = dir + "/" + id + ".sock";
  auto lock = platform::AcquireInstanceLock(dir, id);
  if (!lock) return lock.error();
  // An empty pointer without an error means another process holds the lock.
  if (!*lock) {
    if (auto st = handOver(si->socketPath_, args, cwd); !st) return st.error();
    si->role_ = Role::HandedOver;
    return si;
  }
  si->lock_ = std::move(*lock);

  // Primary. A socket file left by an earlier run is stale: its owner no
  // longer holds the lock.
  unlink(si->socketPath_.c_str());
  sockaddr_un addr;
  if (!fillAddr(si->socketPath_, addr)) return Error("single-instance socket path too long");
  si->listenFd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!si->listenFd_) return SysError("single-instance socket");
  // The folder is private; the socket's own mode is narrowed as well, without
  // touching the process umask that other threads rely on.
  if (bind(si->listenFd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError("single-instance socket " + si->socketPath_);
  }
  // Done before listen, so no connection can be made until the mode is narrowed.
  if (chmod(si->socketPath_.c_str(), 0600) != 0) return SysError("single-instance socket " + si->socketPath_);
  if (listen(si->listenFd_.Get(), 8) != 0) return SysError("single-instance listen");
  int stopPipe[2];
  if (pipe2(stopPipe, O_CLOEXEC) != 0) return SysError("single-instance pipe");
  si->stopRead_.Reset(stopPipe[0]);
  si->stopWrite_.Reset(stopPipe[1]);
  si->role_ = Role::Primary;
  si->onSecond_ = std::move(onSecond);
  // Started last, because serve reads the descriptors and onSecond_ without a mutex. The raw
  // pointer stays valid because the destructor joins the thread.
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd c(accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    if (!peerIsUs(c.Get())) continue;
    std::string msg;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (msg.size() <= maxMessage) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{c.Get(), POLLIN, 0};
      // The limit covers the whole message: after 300 ms, 1700 are left. The count is tested first
      // because a negative timeout would make poll wait for ever.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = read(c.Get(), buf, sizeof buf);
      if (n <= 0) break;
      msg.append(buf, static_cast<size_t>(n));
    }
    c.Reset();
    std::vector<std::string> args;
    std::string cwd;
    if (auto j = ParseJSON(msg); j && j->is_object()) {
      if (auto a = j->find("args"); a != j->end() && a->is_array()) {
        for (const auto& v : *a) {
          if (v.is_string()) args.push_back(v.get<std::string>());
        }
      }
      if (auto d = j->find("cwd"); d != j->end() && d->is_string()) cwd = d->get<std::string>();
    }
    // A message that did not parse still means another launch happened.
    if (onSecond_) onSecond_(args, cwd);
  }
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char b = 1;
    // The byte makes stopRead_ readable, which wakes poll. A connection being read can delay the
    // join by up to its two seconds, a running handler until it returns.
    [[maybe_unused]] auto n = write(stopWrite_.Get(), &b, 1);
    thread_.join();
  }
  // Unset after a hand-over, so the primary's socket file is left alone. The file goes before the
  // lock; otherwise a new primary could bind its socket and have it removed here.
  if (listenFd_) {
    listenFd_.Reset();
    unlink(socketPath_.c_str());
  }
  lock_.reset();
}

}  // namespace tavrio::shell
