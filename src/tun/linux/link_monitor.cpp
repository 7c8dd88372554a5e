/*
 * Turns the kernel's link notifications for one interface into event bits by comparing each with
 * the last state seen. Open has to succeed before Next is called, since it creates the socket and
 * sets that baseline. Next polls the socket together with a wake descriptor, feeds matching
 * messages to observe and returns once a bit has changed. After lost notifications resync asks for
 * the current state, and the answer comes back through the same loop.
 */
#include "tun/linux/link_monitor.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tun/device.h"
#include "base/sys_error.h"

namespace tavrio::tun::linux_impl {

Status LinkMonitor::Open(uint32_t ifindex, bool up, int mtu) {
  fd_.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd_) return SysError("netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("netlink bind");
  ifindex_ = ifindex;
  up_ = up;
  mtu_ = mtu;
  return OK();
}

// An mtu of 0 means unknown and leaves the stored value alone. From a baseline of up and 1420,
// observe(true, 1280) gives EventMTUUpdate, and the same call again gives 0.
uint32_t LinkMonitor::observe(bool up, int mtu) {
  uint32_t ev = 0;
  if (up != up_) ev |= up ? EventUp : EventDown;
  if (mtu > 0 && mtu != mtu_) ev |= EventMTUUpdate;
  up_ = up;
  if (mtu > 0) mtu_ = mtu;
  return ev;
}

Result<uint32_t> LinkMonitor::resync() {
  // Ask for the one link; its reply arrives as an ordinary RTM_NEWLINK.
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(ifindex_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.Get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysError("netlink request");
  }
  return uint32_t{0};
}

Result<uint32_t> LinkMonitor::Next(int wakeFd) {
  std::vector<char> buf(32768);
  for (;;) {
    // The socket is left out once the link is deleted, so its EventDown is not reported again.
    if (gone_) {
      pollfd p{wakeFd, POLLIN, 0};
      ::poll(&p, 1, -1);
      return Error::WithPayload("tun device is closed", ClosedError{});
    }
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SysError("poll netlink");
    }
    // Checked before the socket, so closing wins over notifications still queued.
    if (fds[1].revents) return Error::WithPayload("tun device is closed", ClosedError{});
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The kernel dropped messages; comparing the requested state with the old baseline still
      // reveals what changed meanwhile.
      if (errno == ENOBUFS) {
        if (auto r = resync(); !r) return r;
        continue;
      }
      return SysError("netlink receive");
    }
    uint32_t ev = 0;
    auto len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nh, len); nh = mnl_nlmsg_next(nh, &len)) {
      if (nh->nlmsg_type != RTM_NEWLINK && nh->nlmsg_type != RTM_DELLINK) continue;
      const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nh));
      if (static_cast<uint32_t>(ifi->ifi_index) != ifindex_) continue;
      // If the link was already down no bit results, and the loop goes on to the gone_ branch.
      if (nh->nlmsg_type == RTM_DELLINK) {
        ev |= observe(false, 0);
        gone_ = true;
        break;
      }
      int mtu = 0;
      mnl_attr_parse(
          nh, sizeof(*ifi),
          [](const nlattr* a, void* out) {
            if (mnl_attr_get_type(a) == IFLA_MTU && mnl_attr_validate(a, MNL_TYPE_U32) >= 0) {
              *static_cast<int*>(out) = static_cast<int>(mnl_attr_get_u32(a));
            }
            return MNL_CB_OK;
          },
          &mtu);
      ev |= observe((ifi->ifi_flags & IFF_UP) != 0, mtu);
    }
    if (ev) return ev;
  }
}

}  // namespace tavrio::tun::linux_impl
