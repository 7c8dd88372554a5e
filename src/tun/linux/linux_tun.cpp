// tun::Device on /dev/net/tun.
#include "tun/linux_tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "tun/linux/link_monitor.h"
#include "tun/linux/sys_error.h"

namespace tavrio::tun {
namespace {

using linux_impl::LinkMonitor;
using linux_impl::SysError;

Error closedError() { return Error::WithPayload("tun device is closed", ClosedError{}); }

// A datagram socket for interface ioctls (any family the host has).
int controlSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return s;
}

class LinuxTUN final : public Device {
 public:
  LinuxTUN(int fd, int wakeFd, int ctl, uint32_t index) : fd_(fd), wake_(wakeFd), ctl_(ctl), index_(index) {}
  ~LinuxTUN() override {
    (void)Close();
    ::close(wake_);
  }

  Status init(bool up, int mtu) {
    initialUp_ = up;
    return monitor_.Open(index_, up, mtu);
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    const size_t max = std::min({bufs.size(), sizes.size(), BatchSize()});
    if (max == 0) return Error("no buffers to read into");
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    size_t n = 0;
    while (n < max) {
      const auto buf = bufs[n];
      if (buf.size() < offset) return Error("packet buffer shorter than offset");
      const ssize_t r = ::read(fd_, buf.data() + offset, buf.size() - offset);
      if (r >= 0) {
        sizes[n++] = static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (n > 0) break;  // report the packets we have; the error recurs next time
        return SysError("read tun");
      }
      if (n > 0) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SysError("poll tun");
      if (closed_ || fds[1].revents) return closedError();
    }
    return n;
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    size_t n = 0;
    for (const auto& b : bufs) {
      if (b.size() < offset) return Error("packet buffer shorter than offset");
      for (;;) {
        const ssize_t w = ::write(fd_, b.data() + offset, b.size() - offset);
        if (w >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
          ::poll(fds, 2, -1);
          if (closed_ || fds[1].revents) return closedError();
          continue;
        }
        return SysError("write tun");
      }
      ++n;
    }
    return n;
  }

  Result<int> MTU() override {
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    auto name = nameLocked();
    if (!name) return name.error();
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name->c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_, SIOCGIFMTU, &ifr) != 0) return SysError("get mtu");
    return ifr.ifr_mtu;
  }

  Result<std::string> Name() override {
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    return nameLocked();
  }

  uint32_t Index() const override { return index_; }

  Result<uint32_t> NextEvent() override {
    std::lock_guard events(eventMu_);
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    if (initialUp_) {
      initialUp_ = false;
      return uint32_t{EventUp};
    }
    return monitor_.Next(wake_);
  }

  size_t BatchSize() const override { return 128; }

  Status Close() override {
    if (closed_.exchange(true)) return OK();
    const uint64_t one = 1;
    // Wake every blocked Read/Write/NextEvent; they leave and drop the
    // shared lock, after which the descriptors can go.
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    ::close(fd_);
    ::close(ctl_);
    return OK();
  }

 private:
  // The interface may have been renamed since creation; ask the device.
  Result<std::string> nameLocked() {
    ifreq ifr{};
    if (::ioctl(fd_, TUNGETIFF, &ifr) != 0) return SysError("get tun name");
    return std::string(ifr.ifr_name);
  }

  std::shared_mutex mu_;  // shared by I/O, exclusive for closing descriptors
  std::mutex eventMu_;    // one NextEvent at a time
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  int ctl_;
  uint32_t index_;
  bool initialUp_ = false;
  LinkMonitor monitor_;
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(const CreateOptions& opts) {
  auto fail = [](const Error& cause) { return Error::Wrap("Error creating interface", cause); };
  if (opts.vnetHdr) return fail(Error("offloads are not supported"));
  if (opts.name.size() >= IFNAMSIZ) return fail(Error("interface name too long"));

  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(SysError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, opts.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto e = SysError("TUNSETIFF");
    ::close(fd);
    return fail(e);
  }
  const int ctl = controlSocket();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto cleanup = [&] {
    ::close(fd);
    if (ctl >= 0) ::close(ctl);
    if (wake >= 0) ::close(wake);
  };
  if (ctl < 0 || wake < 0) {
    auto e = SysError("control socket");
    cleanup();
    return fail(e);
  }
  ifreq q = ifr;
  if (::ioctl(ctl, SIOCGIFINDEX, &q) != 0) {
    auto e = SysError("get interface index");
    cleanup();
    return fail(e);
  }
  const auto index = static_cast<uint32_t>(q.ifr_ifindex);
  if (opts.mtu > 0) {
    q = ifr;
    q.ifr_mtu = opts.mtu;
    if (::ioctl(ctl, SIOCSIFMTU, &q) != 0) {
      auto e = SysError("set mtu");
      cleanup();
      return fail(e);
    }
  }
  q = ifr;
  if (::ioctl(ctl, SIOCGIFMTU, &q) != 0) {
    auto e = SysError("get mtu");
    cleanup();
    return fail(e);
  }
  const int mtu = q.ifr_mtu;
  q = ifr;
  if (::ioctl(ctl, SIOCGIFFLAGS, &q) != 0) {
    auto e = SysError("get flags");
    cleanup();
    return fail(e);
  }
  const bool up = (q.ifr_flags & IFF_UP) != 0;
  auto dev = std::make_unique<LinuxTUN>(fd, wake, ctl, index);
  if (auto st = dev->init(up, mtu); !st) return fail(st.error());  // dev owns and closes the descriptors
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace tavrio::tun
