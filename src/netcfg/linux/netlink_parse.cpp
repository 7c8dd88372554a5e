/*
 * Turns raw rtnetlink messages into Link, Address and Route records. Each parser checks the
 * message type, reads the fixed header, indexes the attributes that follow it in an Attrs table
 * and copies out the fields it needs. A wrong type, an unsupported address or route family or a
 * malformed attribute list gives an empty result, while most missing attributes just leave a
 * default.
 */
#include "netcfg/linux/netlink_parse.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <array>

namespace tavrio::netcfg {
namespace {

// Attributes indexed by type, with N + 1 slots because types run up to and including N. The
// entries point into the message, so they are valid only as long as its buffer.
template <size_t N>
struct Attrs {
  std::array<const nlattr*, N + 1> tb{};
  static int cb(const nlattr* attr, void* data) {
    auto* self = static_cast<Attrs*>(data);
    int type = mnl_attr_get_type(attr);
    // Types above N, which a newer kernel may send, are skipped. If a type occurs twice, the last
    // one wins.
    if (type >= 0 && static_cast<size_t>(type) <= N) self->tb[static_cast<size_t>(type)] = attr;
    return MNL_CB_OK;
  }
  // Does not check the range: type must lie between 0 and N.
  const nlattr* operator[](int type) const { return tb[static_cast<size_t>(type)]; }
};

std::optional<IPAddr> addrAttr(const nlattr* a, int family) {
  if (!a) return std::nullopt;
  // Any family but AF_INET counts as 16 bytes; callers have already ruled out families other than
  // IPv4 and IPv6.
  size_t want = family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(a) != want) return std::nullopt;
  return IPAddr::FromBytes(family, mnl_attr_get_payload(a));
}

uint32_t u32Attr(const nlattr* a, uint32_t fallback = 0) {
  if (!a || mnl_attr_get_payload_len(a) < 4) return fallback;
  return mnl_attr_get_u32(a);
}

}  // namespace

std::optional<Link> ParseLink(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs<IFLA_MAX> tb;
  if (mnl_attr_parse(nlh, sizeof(*ifi), Attrs<IFLA_MAX>::cb, &tb) < 0) return std::nullopt;
  Link l;
  l.index = static_cast<uint32_t>(ifi->ifi_index);
  l.adminUp = (ifi->ifi_flags & IFF_UP) != 0;
  l.running = (ifi->ifi_flags & IFF_RUNNING) != 0;
  if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  l.mtu = u32Attr(tb[IFLA_MTU]);
  if (tb[IFLA_LINKINFO]) {
    Attrs<IFLA_INFO_MAX> info;
    // The kind sits one level down, inside IFLA_LINKINFO. If that block is absent or malformed,
    // the link is still returned, without a kind.
    if (mnl_attr_parse_nested(tb[IFLA_LINKINFO], Attrs<IFLA_INFO_MAX>::cb, &info) >= 0 && info[IFLA_INFO_KIND]) {
      l.kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
    }
  }
  return l;
}

std::optional<Address> ParseAddress(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  Attrs<IFA_MAX> tb;
  if (mnl_attr_parse(nlh, sizeof(*ifa), Attrs<IFA_MAX>::cb, &tb) < 0) return std::nullopt;
  // IFA_LOCAL is the interface's own address on point-to-point links, where
  // IFA_ADDRESS names the peer; elsewhere only IFA_ADDRESS may be present.
  auto local = addrAttr(tb[IFA_LOCAL], ifa->ifa_family);
  if (!local) local = addrAttr(tb[IFA_ADDRESS], ifa->ifa_family);
  if (!local) return std::nullopt;
  Address a;
  a.ifindex = ifa->ifa_index;
  a.prefix = IPPrefix{*local, ifa->ifa_prefixlen};
  // The header field holds only the low 8 flag bits; IFA_FLAGS, when sent, carries all 32.
  uint32_t flags = tb[IFA_FLAGS] ? u32Attr(tb[IFA_FLAGS]) : ifa->ifa_flags;
  a.noDAD = (flags & IFA_F_NODAD) != 0;
  return a;
}

std::optional<Route> ParseRoute(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  int family = rtm->rtm_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  Attrs<RTA_MAX> tb;
  if (mnl_attr_parse(nlh, sizeof(*rtm), Attrs<RTA_MAX>::cb, &tb) < 0) return std::nullopt;
  Route r;
  // The kernel omits RTA_DST for a default route, which becomes the family's any address with 0
  // bits.
  r.dst.addr = addrAttr(tb[RTA_DST], family).value_or(IPAddr::Any(family));
  r.dst.bits = rtm->rtm_dst_len;
  if (auto gw = addrAttr(tb[RTA_GATEWAY], family)) r.gateway = *gw;
  if (auto src = addrAttr(tb[RTA_PREFSRC], family)) r.prefsrc = *src;
  r.ifindex = u32Attr(tb[RTA_OIF]);
  r.metric = u32Attr(tb[RTA_PRIORITY]);
  // The header cannot hold table numbers above 255, so the attribute takes precedence.
  r.table = u32Attr(tb[RTA_TABLE], rtm->rtm_table);
  r.protocol = rtm->rtm_protocol;
  r.scope = rtm->rtm_scope;
  r.type = rtm->rtm_type;
  r.onlink = (rtm->rtm_flags & RTNH_F_ONLINK) != 0;
  // Only the presence of several next hops is recorded. Their interfaces and gateways lie inside
  // this attribute and are not decoded, so ifindex stays 0 when RTA_OIF is absent.
  r.multipath = tb[RTA_MULTIPATH] != nullptr;
  return r;
}

}  // namespace tavrio::netcfg
