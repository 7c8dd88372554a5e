/*
 * Listens for link, address and route changes on a multicast netlink socket and passes them on as
 * ChangeEvents. Start() opens the socket and an eventfd, and the constructor launches a reader
 * thread that runs run(). That thread polls both descriptors, decodes each message with toEvent()
 * and dispatches the result through registry_, so callbacks run on the reader thread. The
 * destructor writes to the eventfd to end the loop.
 */
#include "netcfg/linux/netlink_notifier.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "netcfg/linux/netlink_parse.h"
#include "base/sys_error.h"

namespace tavrio::netcfg {

Result<std::shared_ptr<NetlinkNotifier>> NetlinkNotifier::Start() {
  auto s = NetlinkSocket::Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                               RTMGRP_IPV6_ROUTE);
  if (!s) return s.error();
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd", errno);
  return std::shared_ptr<NetlinkNotifier>(new NetlinkNotifier(std::move(*s), std::move(wake)));
}

NetlinkNotifier::NetlinkNotifier(std::unique_ptr<NetlinkSocket> s, UniqueFd wakeFd)
    : sock_(std::move(s)), wakeFd_(std::move(wakeFd)) {
  // Started in the body, when every member that run() uses has been constructed.
  thread_ = std::thread([this] { run(); });
}

NetlinkNotifier::~NetlinkNotifier() {
  uint64_t one = 1;
  (void)!write(wakeFd_.Get(), &one, sizeof one);
  // The last owner may let go from inside a callback, on the reader thread.
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      (void)wakeFd_.Release();  // the reader sees the wake-up and ends; the eventfd leaks once
      return;
    }
    thread_.join();
  }
}

namespace {

// Gives nothing for other message types and for messages the parser rejects, such as routes of
// families other than IPv4 and IPv6.
std::optional<ChangeEvent> toEvent(const nlmsghdr* nlh) {
  ChangeEvent ev;
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      ev.link = ParseLink(nlh);
      if (!ev.link) return std::nullopt;
      // The kernel sends RTM_NEWLINK both for a new interface and for a change to an existing one,
      // so LinkChanged covers both.
      ev.kind = nlh->nlmsg_type == RTM_NEWLINK ? ChangeEvent::Kind::LinkChanged : ChangeEvent::Kind::LinkRemoved;
      return ev;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      ev.address = ParseAddress(nlh);
      if (!ev.address) return std::nullopt;
      ev.family = ev.address->prefix.addr.family;
      ev.kind = nlh->nlmsg_type == RTM_NEWADDR ? ChangeEvent::Kind::AddressAdded : ChangeEvent::Kind::AddressRemoved;
      return ev;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      ev.route = ParseRoute(nlh);
      if (!ev.route) return std::nullopt;
      ev.family = ev.route->dst.addr.family;
      ev.kind = nlh->nlmsg_type == RTM_NEWROUTE ? ChangeEvent::Kind::RouteAdded : ChangeEvent::Kind::RouteRemoved;
      return ev;
    default:
      return std::nullopt;
  }
}

}  // namespace

void NetlinkNotifier::run() {
  std::vector<char> buf(1 << 16);
  pollfd fds[2] = {{sock_->FD(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over notifications still waiting.
    if (fds[1].revents) return;
    // Called whatever fds[0].revents says, so that a socket error shows up as errno. MSG_DONTWAIT
    // keeps the thread from blocking here, where it would not notice the eventfd.
    ssize_t n = recv(sock_->FD(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped notifications; listeners re-read their state.
        registry_.Dispatch(ChangeEvent{});
        continue;
      }
      return;
    }
    // One datagram may hold several messages; mnl_nlmsg_next lowers len by each one's aligned size
    // until mnl_nlmsg_ok fails.
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (auto ev = toEvent(nlh)) registry_.Dispatch(*ev);
    }
  }
}

}  // namespace tavrio::netcfg
