// Network namespaces for tests that need real interfaces.
//
// A Netns is an anonymous namespace (unshare(CLONE_NEWNET)) held open by a
// descriptor: it disappears with the last descriptor or process, so nothing
// is left behind whatever path a test takes. Enter() switches the calling
// thread into it until the returned guard is destroyed; threads started
// meanwhile and commands run with Sh() inherit the namespace.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tavrio::testing {

class Netns {
 public:
  // Creates a namespace with its loopback up; nullptr when this process
  // lacks the privilege (the caller skips the test).
  static std::unique_ptr<Netns> Create() {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self < 0) return nullptr;
    if (::unshare(CLONE_NEWNET) != 0) {
      ::close(self);
      return nullptr;
    }
    const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    loUp();
    const bool back = ::setns(self, CLONE_NEWNET) == 0;
    ::close(self);
    if (!back) std::abort();  // the test thread would be stranded
    if (fd < 0) return nullptr;
    return std::unique_ptr<Netns>(new Netns(fd));
  }

  ~Netns() { ::close(fd_); }

  class Guard {
   public:
    explicit Guard(int target) : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
      if (saved_ < 0 || ::setns(target, CLONE_NEWNET) != 0) std::abort();
    }
    ~Guard() {
      if (::setns(saved_, CLONE_NEWNET) != 0) std::abort();
      ::close(saved_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    int saved_;
  };

  [[nodiscard]] Guard Enter() const { return Guard(fd_); }
  int Fd() const { return fd_; }

  // A path naming this namespace for `ip link set ... netns PATH`.
  std::string Path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

  // Runs a shell command inside the namespace; returns its exit status.
  int Sh(const std::string& cmd) const {
    auto g = Enter();
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return rc;
  }

 private:
  explicit Netns(int fd) : fd_(fd) {}

  static void loUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    ::close(s);
  }

  int fd_;
};

}  // namespace tavrio::testing
