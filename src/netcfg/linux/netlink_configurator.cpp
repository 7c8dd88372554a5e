/*
 * Reads and changes the kernel's link, address and route tables, building one rtnetlink request
 * per call and passing it to a NetlinkSocket. Reads send a dump request and turn each answer into
 * a record with the Parse functions. Changes ask for an acknowledgement, so a refusal by the
 * kernel comes back as the returned Status. The public methods that change routes, addresses or
 * link settings pick the message type and flags, and changeLink, changeAddress and changeRoute
 * fill in the message.
 */
#include "netcfg/linux/netlink_configurator.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <mutex>
#include <vector>

#include "netcfg/linux/netlink_parse.h"
#include "base/sys_error.h"

namespace tavrio::netcfg {
namespace {

// A request built in place. nlh points into buf, so a copied Message would still write to the
// original's buffer. The mnl_attr_put functions do not check for space; the largest request here,
// an IPv6 route with every attribute, takes 16 + 12 + 3*20 + 3*8 = 112 of the 1024 bytes.
struct Message {
  alignas(nlmsghdr) char buf[1024] = {};
  nlmsghdr* nlh;
  explicit Message(int type, unsigned flags) {
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<uint16_t>(type);
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  }
  // Appends at the current end of the message, so the fixed header must be requested before any
  // attribute is put.
  template <typename T>
  T* extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
};

void putAddr(nlmsghdr* nlh, int type, const IPAddr& a) {
  mnl_attr_put(nlh, static_cast<uint16_t>(type), a.Size(), a.bytes.data());
}

}  // namespace

Result<std::shared_ptr<NetlinkConfigurator>> NetlinkConfigurator::Open() {
  auto s = NetlinkSocket::Open();
  if (!s) return s.error();
  return std::shared_ptr<NetlinkConfigurator>(new NetlinkConfigurator(std::move(*s)));
}

Result<std::vector<Link>> NetlinkConfigurator::Links() {
  Message m(RTM_GETLINK, NLM_F_DUMP);
  m.extra<rtgenmsg>()->rtgen_family = AF_UNSPEC;
  std::vector<Link> out;
  auto st = sock_->Request(m.nlh, "dump links", [&](const nlmsghdr* nlh) {
    if (auto l = ParseLink(nlh)) out.push_back(std::move(*l));
  });
  // A dump that fails midway is an error; the links gathered so far are dropped.
  if (!st) return st.error();
  return out;
}

Status NetlinkConfigurator::changeLink(uint32_t ifindex, unsigned flags, unsigned change, uint32_t mtu,
                                       const char* what) {
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  ifi->ifi_flags = flags;
  // The kernel changes only the flag bits named in this mask. SetMTU passes 0 for both flags and
  // mask, which leaves the flags alone, and SetLinkUp passes an mtu of 0, which leaves out the MTU
  // attribute.
  ifi->ifi_change = change;
  if (mtu) mnl_attr_put_u32(m.nlh, IFLA_MTU, mtu);
  return sock_->Request(m.nlh, what, nullptr);
}

Status NetlinkConfigurator::SetLinkUp(uint32_t ifindex, bool up) {
  return changeLink(ifindex, up ? IFF_UP : 0, IFF_UP, 0, up ? "set link up" : "set link down");
}

Status NetlinkConfigurator::SetMTU(uint32_t ifindex, uint32_t mtu) {
  return changeLink(ifindex, 0, 0, mtu, "set MTU");
}

Status NetlinkConfigurator::DeleteLink(uint32_t ifindex) {
  Message m(RTM_DELLINK, NLM_F_ACK);
  auto* ifi = m.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  return sock_->Request(m.nlh, "delete link", nullptr);
}

Result<std::vector<Address>> NetlinkConfigurator::Addresses(int family) {
  Message m(RTM_GETADDR, NLM_F_DUMP);
  m.extra<ifaddrmsg>()->ifa_family = static_cast<uint8_t>(family);
  std::vector<Address> out;
  auto st = sock_->Request(m.nlh, "dump addresses", [&](const nlmsghdr* nlh) {
    auto a = ParseAddress(nlh);
    if (a && a->prefix.addr.family == family) out.push_back(*a);
  });
  if (!st) return st.error();
  return out;
}

Status NetlinkConfigurator::changeAddress(const Address& a, int type, const char* what) {
  // NLM_F_EXCL makes adding an address that already exists fail with EEXIST instead of updating
  // it.
  Message m(type, NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0));
  auto* ifa = m.extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(a.prefix.addr.family);
  ifa->ifa_prefixlen = a.prefix.bits;
  ifa->ifa_index = a.ifindex;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  if (a.noDAD) ifa->ifa_flags = IFA_F_NODAD;
  putAddr(m.nlh, IFA_LOCAL, a.prefix.addr);
  // The same address in both attributes means that there is no separate peer.
  putAddr(m.nlh, IFA_ADDRESS, a.prefix.addr);
  return sock_->Request(m.nlh, what, nullptr);
}

Status NetlinkConfigurator::AddAddress(const Address& a) {
  return changeAddress(a, RTM_NEWADDR, "add address");
}

Status NetlinkConfigurator::DeleteAddress(const Address& a) {
  return changeAddress(a, RTM_DELADDR, "delete address");
}

Result<std::vector<Route>> NetlinkConfigurator::Routes(int family) {
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  m.extra<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  std::vector<Route> out;
  auto st = sock_->Request(m.nlh, "dump routes", [&](const nlmsghdr* nlh) {
    auto r = ParseRoute(nlh);
    if (r && r->dst.addr.family == family) out.push_back(*r);
  });
  if (!st) return st.error();
  return out;
}

Status NetlinkConfigurator::changeRoute(const Route& r, int type, unsigned flags, const char* what) {
  const bool add = type == RTM_NEWROUTE;
  Message m(type, NLM_F_ACK | flags);
  auto* rtm = m.extra<rtmsg>();
  int family = r.dst.addr.family;
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_dst_len = r.dst.bits;
  // This header field has 8 bits: table 1000 is sent as RT_TABLE_UNSPEC here and in full as
  // RTA_TABLE below.
  rtm->rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
  if (add) {
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_type = r.type ? r.type : static_cast<uint8_t>(RTN_UNICAST);
    // A route without a next hop reaches its destination directly on the link.
    rtm->rtm_scope = r.scope ? r.scope : static_cast<uint8_t>(r.gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    if (r.onlink) rtm->rtm_flags |= RTNH_F_ONLINK;
  } else {
    // Deleting matches on whatever is given; "nowhere" scope and no
    // protocol/type leave those out of the match.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  if (r.dst.bits > 0) putAddr(m.nlh, RTA_DST, r.dst.Masked().addr);
  if (r.gateway.IsValid()) putAddr(m.nlh, RTA_GATEWAY, r.gateway);
  if (add && r.prefsrc.IsValid()) putAddr(m.nlh, RTA_PREFSRC, r.prefsrc);
  if (r.ifindex) mnl_attr_put_u32(m.nlh, RTA_OIF, r.ifindex);
  // When deleting, a metric of 0 is left out and so does not narrow the match.
  if (r.metric || add) mnl_attr_put_u32(m.nlh, RTA_PRIORITY, r.metric);
  mnl_attr_put_u32(m.nlh, RTA_TABLE, r.table);
  return sock_->Request(m.nlh, what, nullptr);
}

Status NetlinkConfigurator::AddRoute(const Route& r) {
  return changeRoute(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "add route");
}

Status NetlinkConfigurator::AppendRoute(const Route& r) {
  // NLM_F_APPEND in place of NLM_F_EXCL lets a route join others with the same destination and
  // metric.
  return changeRoute(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, "add route");
}

Status NetlinkConfigurator::DeleteRoute(const Route& r) { return changeRoute(r, RTM_DELROUTE, 0, "delete route"); }

Result<std::shared_ptr<NetworkConfigurator>> SystemConfigurator() {
  static std::mutex mu;
  static std::shared_ptr<NetworkConfigurator> shared;
  // Held across Open(), so two first callers cannot open two sockets. A failure is not remembered:
  // shared stays empty and the next call tries again.
  std::lock_guard lk(mu);
  if (shared) return shared;
  auto c = NetlinkConfigurator::Open();
  if (!c) return c.error();
  shared = *c;
  return shared;
}

}  // namespace tavrio::netcfg
