/*
 * Installs routes family by family and keeps a list of those it added, in order. Each change is
 * journalled first when there is a journal, then made, then listed. The destructor undoes that
 * list, so an early return from Install takes back the routes added so far just by dropping the
 * object.
 */
#include "proxycore/engine/auto_route.h"

#include <fmt/format.h>

#include "base/sys_error.h"
#include "netcfg/default_route.h"

namespace tavrio::proxycore {

namespace {

netcfg::IPPrefix Prefix(const char* text) { return *netcfg::IPPrefix::Parse(text); }

netcfg::JournalEntry Entry(const netcfg::Route& r, const std::string& ifname) {
  netcfg::JournalEntry e;
  e.kind = netcfg::JournalEntry::Kind::Route;
  e.ifname = ifname;
  e.route = r;
  return e;
}

}  // namespace

Status AutoRoute::add(const netcfg::Route& r, const std::string& ifname) {
  if (journal_) {
    if (auto st = journal_->Add(Entry(r, ifname)); !st) return Error::Wrap("journal", st.error());
  }
  if (auto st = cfg_.AddRoute(r); !st) {
    if (journal_) (void)journal_->Remove(Entry(r, ifname));
    return Error::Wrap(fmt::format("add route {}", r.String()), st.error());
  }
  added_.push_back({r, ifname});
  return OK();
}

Result<std::unique_ptr<AutoRoute>> AutoRoute::Install(netcfg::NetworkConfigurator& cfg,
                                                      netcfg::Journal* journal,
                                                      const AutoRouteOptions& opts) {
  std::unique_ptr<AutoRoute> ar(new AutoRoute(cfg, journal));
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !opts.ipv6) continue;
    auto best = netcfg::BestDefaultRoute(cfg, family, opts.tunIndex);
    if (!best) return best.error();
    if (!*best) {
      // IPv4 is required, whereas a system without an IPv6 default route just gets no IPv6 routes.
      if (family == AF_INET) return Error("no physical default route found");
      continue;
    }
    const netcfg::Route uplink = **best;
    (family == AF_INET ? ar->uplink4_ : ar->uplink6_) = uplink.ifindex;
    auto uplinkLink = cfg.LinkByIndex(uplink.ifindex);
    // The name serves the journal entry; the route itself goes by index, so a failed link lookup
    // leaves the name empty and does not stop the install.
    const std::string uplinkName = uplinkLink ? uplinkLink->name : std::string();
    for (const auto& server : opts.servers) {
      if (server.family != family) continue;
      netcfg::Route r;
      // A host route: 4 bytes give /32, 16 give /128.
      r.dst = netcfg::IPPrefix{server, static_cast<uint8_t>(server.Size() * 8)};
      r.gateway = uplink.gateway;
      r.ifindex = uplink.ifindex;
      r.onlink = uplink.onlink;
      if (auto st = ar->add(r, uplinkName); !st) {
        // Already routed (another proxy with the same server) is fine.
        if (ErrnoOf(st.error()) != EEXIST) return st.error();
      }
    }
    const char* halves[2] = {family == AF_INET ? "0.0.0.0/1" : "::/1",
                             family == AF_INET ? "128.0.0.0/1" : "8000::/1"};
    // Added after the host routes: with a half in place first, the engine's connections to a
    // server would for a moment go into the TUN.
    for (const char* h : halves) {
      netcfg::Route r;
      r.dst = Prefix(h);
      r.ifindex = opts.tunIndex;
      if (auto st = ar->add(r, opts.tunName); !st) return st.error();
    }
  }
  return ar;
}

AutoRoute::~AutoRoute() {
  // Backwards, so within a family the halves go before the host routes that keep the servers out
  // of the TUN.
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
    (void)cfg_.DeleteRoute(it->route);
    if (journal_) (void)journal_->Remove(Entry(it->route, it->ifname));
  }
}

}  // namespace tavrio::proxycore
