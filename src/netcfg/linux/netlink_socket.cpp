/*
 * Opens a libmnl route socket and runs request and answer exchanges on it. Request() stamps a
 * message with a new sequence number, sends it and feeds each datagram received to mnl_cb_run,
 * which calls the handler through dataCb until the exchange ends or fails.
 */
#include "netcfg/linux/netlink_socket.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <ctime>

#include "base/sys_error.h"

namespace tavrio::netcfg {

Result<std::unique_ptr<NetlinkSocket>> NetlinkSocket::Open(unsigned groups) {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return SysError("netlink socket", errno);
  if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since closing the socket may overwrite errno.
    int e = errno;
    mnl_socket_close(s);
    return SysError("netlink bind", e);
  }
  // Large dumps arrive in several messages; a generous buffer avoids
  // truncation when the kernel packs many records into one datagram.
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(s));
}

// The socket must already be bound, because binding is what gives it the port id read here.
NetlinkSocket::NetlinkSocket(mnl_socket* s)
    : sock_(s), portid_(mnl_socket_get_portid(s)), seq_(static_cast<unsigned>(time(nullptr))), buf_(1 << 16) {}

NetlinkSocket::~NetlinkSocket() { mnl_socket_close(sock_); }

int NetlinkSocket::FD() const { return mnl_socket_get_fd(sock_); }

namespace {
struct CbData {
  const NetlinkSocket::Handler* handler;
};
int dataCb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<CbData*>(data);
  if (*d->handler) (*d->handler)(nlh);
  return MNL_CB_OK;
}
}  // namespace

Status NetlinkSocket::Request(nlmsghdr* req, const char* what, const Handler& onMessage) {
  // Held for the whole exchange, as buf_ and seq_ are shared. A handler must therefore not call
  // Request() on the same socket, and must copy what it needs from the message.
  std::lock_guard lk(mu_);
  req->nlmsg_seq = ++seq_;
  req->nlmsg_pid = 0;
  if (mnl_socket_sendto(sock_, req, req->nlmsg_len) < 0) return SysError(what, errno);
  CbData data{&onMessage};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(what, errno);
    }
    // Only a dump's end or an acknowledgement gives MNL_CB_STOP, so a request needs NLM_F_DUMP or
    // NLM_F_ACK; otherwise the loop would wait for more.
    int r = mnl_cb_run(buf_.data(), static_cast<size_t>(n), req->nlmsg_seq, portid_, dataCb, &data);
    if (r == MNL_CB_ERROR) return SysError(what, errno);
    if (r == MNL_CB_STOP) return OK();
  }
}

}  // namespace tavrio::netcfg
