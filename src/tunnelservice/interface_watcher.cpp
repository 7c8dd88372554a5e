/*
 * Carries a tunnel configuration into the kernel's addresses and routes and into the DNS back-end,
 * and takes it out again. Interface arrivals reported before Configure are stored and worked
 * through by it; later ones are handled in onEvent. Both run setupLocked per family under
 * setupMutex_, which starts the default-route monitor, calls configureInterface and leaves DNS as
 * a work list for applyDNS. Failures go through post to the reader of NextError. Destroy first
 * stops callbacks and new DNS calls, then undoes routes, addresses and metrics, and flushes DNS
 * last.
 */
#include "tunnelservice/interface_watcher.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/log.h"
#include "netcfg/default_route.h"
#include "netcfg/other_default_routes.h"
#include "base/sys_error.h"
#include "tunnelservice/path_mtu.h"
#include "tunnelservice/service_error.h"

namespace tavrio::tunnelservice {
namespace {

using netcfg::Address;
using netcfg::IPAddr;
using netcfg::IPPrefix;
using netcfg::Route;

// The byte count alone tells the family. Host bits are kept, as interface addresses need them;
// routes are masked before they come here.
IPPrefix toPrefix(const conf::IPCidr& c) {
  IPPrefix p;
  p.addr = IPAddr::FromBytes(c.IP.size() == 4 ? AF_INET : AF_INET6, c.IP.data());
  p.bits = c.Cidr;
  return p;
}

int familyOf(const conf::IPCidr& c) { return c.IP.size() == 4 ? AF_INET : AF_INET6; }

bool hasAddressOf(int family, const conf::Config& c) {
  return std::any_of(c.Interface.Addresses.begin(), c.Interface.Addresses.end(),
                     [&](const conf::IPCidr& a) { return familyOf(a) == family; });
}

// The kernel turns an IPv6 route metric of 0 into 1024, behind the raised
// metric of other default routes; 1 is the best metric an IPv6 route can have.
uint32_t tunnelMetric(int family) { return family == AF_INET6 ? 1 : 0; }

bool routeLess(const Route& a, const Route& b) {
  if (a.metric != b.metric) return a.metric < b.metric;
  if (a.gateway.bytes != b.gateway.bytes) return a.gateway.bytes < b.gateway.bytes;
  if (a.dst.addr.bytes != b.dst.addr.bytes) return a.dst.addr.bytes < b.dst.addr.bytes;
  return a.dst.bits > b.dst.bits;  // a longer mask has larger mask bytes
}

bool routeSame(const Route& a, const Route& b) {
  return a.metric == b.metric && a.gateway.bytes == b.gateway.bytes && a.dst.addr.bytes == b.dst.addr.bytes &&
         a.dst.bits == b.dst.bits;
}

// Best effort: a path that cannot be opened is skipped silently and does not fail the set-up.
void writeSwitch(const std::string& path, const char* value) {
  std::ofstream f(path);
  if (f) f << value;
}

}  // namespace

bool hasDefaultRoute(int family, const conf::Config& c) {
  bool low = false, high = false;
  for (const auto& p : c.Peers) {
    for (const auto& ip : p.AllowedIPs) {
      if (familyOf(ip) != family) continue;
      bool zero = std::all_of(ip.IP.begin(), ip.IP.end(), [](uint8_t b) { return b == 0; });
      if (ip.Cidr == 0 && zero) return true;
      if (ip.Cidr == 1 && zero) low = true;
      if (ip.Cidr == 1 && ip.IP[0] == 0x80 &&
          std::all_of(ip.IP.begin() + 1, ip.IP.end(), [](uint8_t b) { return b == 0; })) {
        high = true;
      }
    }
  }
  return low && high;
}

Result<std::unique_ptr<interfaceWatcher>> interfaceWatcher::watchInterface(NetEnv env) {
  // dns and journal may be null; they are tested where they are used.
  if (!env.cfg || !env.notifier) return Error("interface watcher: no network access");
  // The constructor is private, so std::make_unique cannot reach it. The subscription captures the
  // raw pointer, so the object must stay alive until Destroy has reset the subscription.
  std::unique_ptr<interfaceWatcher> w(new interfaceWatcher(std::move(env)));
  w->interfaceChangeCallback_ = w->env_.notifier->Subscribe([p = w.get()](const netcfg::ChangeEvent& ev) { p->onEvent(ev); });
  return w;
}

interfaceWatcher::~interfaceWatcher() { Destroy(); }

void interfaceWatcher::OnError(std::function<void()> fn) {
  std::lock_guard lk(errMu_);
  onError_ = std::move(fn);
}

// A dropped error raises no callback either. The callback is copied and run after errMu_ is
// released, so it may call NextError; but setupLocked posts with setupMutex_ held, so it must not
// call Configure or Destroy on the posting thread.
void interfaceWatcher::post(services::ServiceError code, const Error& err) {
  std::function<void()> notify;
  {
    std::lock_guard lk(errMu_);
    if (errors_.size() >= 2) return;
    errors_.push_back({code, err});
    errCv_.notify_all();
    notify = onError_;
  }
  if (notify) notify();
}

// Removes what it returns, which frees a place for a later error; an empty result means the
// timeout passed.
std::optional<interfaceWatcherError> interfaceWatcher::NextError(std::chrono::milliseconds timeout) {
  std::unique_lock lk(errMu_);
  if (!errCv_.wait_for(lk, timeout, [&] { return !errors_.empty(); })) return std::nullopt;
  auto e = errors_.front();
  errors_.pop_front();
  return e;
}

void interfaceWatcher::onEvent(const netcfg::ChangeEvent& ev) {
  // The first report of an interface is its arrival, for both families.
  if (ev.kind == netcfg::ChangeEvent::Kind::LinkRemoved && ev.link) {
    std::lock_guard lk(setupMutex_);
    // The index may later be given to a new interface, whose first report has to count as an
    // arrival again.
    seen_.erase(ev.link->index);
    return;
  }
  if (ev.kind != netcfg::ChangeEvent::Kind::LinkChanged || !ev.link) return;
  std::vector<DNSWork> dns;
  {
    std::lock_guard lk(setupMutex_);
    // insert reports false for an index already seen, so later changes of a known interface do not
    // run the set-up again.
    if (destroyed_ || !seen_.insert(ev.link->index).second) return;
    if (!tun_) {
      // The tunnel's index is not known before Configure, so each arrival is kept for it to choose
      // from.
      storedEvents_.push_back(ev.link->index);
      return;
    }
    if (ev.link->index != tun_->index) return;
    setupLocked(AF_INET, dns);
    setupLocked(AF_INET6, dns);
  }
  applyDNS(dns);
}

void interfaceWatcher::Configure(std::shared_ptr<netcfg::SocketBinder> binder, const conf::Config& c,
                                 const TunInterface& tun) {
  std::vector<DNSWork> dns;
  {
    std::lock_guard lk(setupMutex_);
    binder_ = std::move(binder);
    conf_ = c;
    tun_ = tun;
    // A stored arrival sets up both families; without one, only families with an address are set
    // up, so a configuration with just an IPv4 address runs setupLocked once.
    bool v4 = false, v6 = false;
    for (uint32_t index : storedEvents_) {
      if (index != tun.index) continue;
      setupLocked(AF_INET, dns);
      setupLocked(AF_INET6, dns);
      v4 = v6 = true;
    }
    storedEvents_.clear();
    // A late report of the interface's creation is no second arrival.
    seen_.insert(tun.index);
    if (!v4 && hasAddressOf(AF_INET, c)) setupLocked(AF_INET, dns);
    if (!v6 && hasAddressOf(AF_INET6, c)) setupLocked(AF_INET6, dns);
  }
  applyDNS(dns);
}

// Expects setupMutex_ held and conf_ and tun_ set. Pins the sockets, configures the interface,
// then queues the DNS work; a failure posts its error and ends this family's set-up there, so DNS
// is never queued for an interface that was not configured.
void interfaceWatcher::setupLocked(int family, std::vector<DNSWork>& dns) {
  auto& monitor = family == AF_INET ? changeCallbacks4_ : changeCallbacks6_;
  // The old monitor goes before its successor starts, so two do not steer the same binder for one
  // family.
  monitor.reset();
  if (binder_) {
    auto m = netcfg::DefaultRouteMonitor::Start(family, tun_->index, hasDefaultRoute(family, *conf_), env_.cfg,
                                                env_.notifier, binder_);
    if (!m) {
      post(services::ServiceError::BindSocketsToDefaultRoutes, m.error());
      return;
    }
    monitor = std::move(*m);
    logPathMTULocked(family, monitor->BoundIndex());
  }
  log::Logf("Setting device {} addresses", netcfg::FamilyTag(family));
  auto added = configureInterface(family);
  if (!added) {
    post(services::ServiceError::SetNetConfig, added.error());
    return;
  }
  // Appended, since both families and repeated runs share the one list that Destroy removes.
  exclusionRoutes_.insert(exclusionRoutes_.end(), added->begin(), added->end());

  const conf::Config& c = *conf_;
  if (c.Interface.DNS.empty() || !env_.dns || !hasAddressOf(family, c)) return;
  DNSWork w;
  w.ifname = tun_->name;
  w.family = family;
  for (const auto& d : c.Interface.DNS) {
    w.settings.servers.push_back(IPAddr::FromBytes(d.size() == 4 ? AF_INET : AF_INET6, d.data()));
  }
  w.settings.searchDomains = c.Interface.DNSSearch;
  w.settings.defaultRoute = std::any_of(c.Peers.begin(), c.Peers.end(), [&](const conf::Peer& p) {
    return std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(),
                       [&](const conf::IPCidr& ip) { return familyOf(ip) == family && ip.Cidr == 0; });
  });
  dns.push_back(std::move(w));
}

// dnsBusy_ stands in for a lock during the back-end call: it is set and cleared under dnsMu_, but
// the call itself runs with the mutex released. The first failure ends the list, so if IPv4 is
// queued first and fails, IPv6 is not tried.
void interfaceWatcher::applyDNS(const std::vector<DNSWork>& work) {
  for (const auto& w : work) {
    {
      std::unique_lock lk(dnsMu_);
      dnsCv_.wait(lk, [&] { return !dnsBusy_; });
      // Tested after the wait, so a caller queued behind a running call gives up once Destroy has
      // closed DNS.
      if (dnsClosed_) return;
      dnsBusy_ = true;
    }
    auto st = env_.dns->Set(w.ifname, w.family, w.settings);
    {
      std::lock_guard lk(dnsMu_);
      dnsBusy_ = false;
    }
    dnsCv_.notify_all();
    if (!st) {
      log::Logf("DNS back-end {} could not set the {} DNS of {}: {}", env_.dns->Name(), netcfg::FamilyTag(w.family),
                w.ifname, st.error().Text());
      post(services::ServiceError::SetNetConfig,
           Error::Wrap(fmt::format("set DNS through {}", env_.dns->Name()), st.error()));
      return;
    }
  }
}

void interfaceWatcher::logPathMTULocked(int family, uint32_t ifindex) {
  // Becomes true only after the link was read, so an index of 0, no peer of the family or a failed
  // lookup leaves the warnings to a later set-up.
  bool& logged = mtuLogged_[family == AF_INET6 ? 1 : 0];
  if (logged || ifindex == 0) return;
  // Datagrams of a family leave only towards peers whose endpoint is of it;
  // a host name is taken as IPv4.
  bool used = std::any_of(conf_->Peers.begin(), conf_->Peers.end(), [&](const conf::Peer& p) {
    if (p.Endpoint.Host.empty()) return false;
    auto ip = conf::ParseIP(p.Endpoint.Host);
    return ip ? (ip->size() == 4) == (family == AF_INET) : family == AF_INET;
  });
  if (!used) return;
  auto link = env_.cfg->LinkByIndex(ifindex);
  if (!link) return;
  logged = true;
  for (const auto& line : PathMTUWarnings(conf_->Interface, family, link->name, link->mtu)) log::Log(line);
}

// A host route (/32 or /128) beats the tunnel's default route by its longer prefix, so packets to
// an endpoint keep leaving through the physical gateway. Problems are logged and do not fail the
// set-up. The result holds just the routes whose addition succeeded, so the later removal touches
// no others.
std::vector<Route> interfaceWatcher::addEndpointExclusionRoutes(int family) {
  std::vector<Route> kept;
  auto gw = netcfg::PhysicalGateway(*env_.cfg, family, tun_->index);
  if (!gw) {
    log::Logf("Warning: cannot add endpoint exclusion routes: {}", gw.error().Text());
    return kept;
  }
  std::string gwName = env_.cfg->LinkByIndex(gw->ifindex).value_or(netcfg::Link{}).name;
  for (const auto& peer : conf_->Peers) {
    auto ip = conf::ParseIP(peer.Endpoint.Host);
    if (!ip || (ip->size() == 4) != (family == AF_INET)) continue;  // host names get none
    Route r;
    r.dst = IPPrefix{IPAddr::FromBytes(family, ip->data()), static_cast<uint8_t>(family == AF_INET ? 32 : 128)};
    r.gateway = gw->gateway;
    r.ifindex = gw->ifindex;
    r.metric = 0;
    r.protocol = netcfg::kProtoStatic;
    netcfg::JournalEntry entry;
    entry.kind = netcfg::JournalEntry::Kind::Route;
    entry.ifname = gwName;
    entry.route = r;
    if (env_.journal) (void)env_.journal->Add(entry);  // before the change, so a crash cannot hide it
    if (auto st = env_.cfg->AddRoute(r); !st) {
      log::Logf("Warning: failed to add exclusion route for {}: {}", r.dst.addr.String(), st.error().Text());
      // Withdrawn at once, so the journal does not claim a route that was never added.
      if (env_.journal) (void)env_.journal->Remove(entry);
      continue;
    }
    log::Logf("Added endpoint exclusion route: {}/{} via {}", r.dst.addr.String(), r.dst.bits,
              gw->gateway.IsValid() ? gw->gateway.String() : "on-link");
    kept.push_back(r);
  }
  return kept;
}

void interfaceWatcher::removeExclusionRoutes(std::vector<Route>& routes) {
  for (const auto& r : routes) {
    // ESRCH says the kernel no longer has the route, for example because its interface went away;
    // that counts as removed.
    if (auto st = env_.cfg->DeleteRoute(r); !st && ErrnoOf(st.error()) != ESRCH) {
      log::Logf("Warning: failed to remove exclusion route: {}", st.error().Text());
    }
    // Matched by route, as the interface name in the entry is not at hand here. Remove gets a copy
    // and the loop ends right after it, so no reference into the entries is used once they may
    // have changed.
    if (env_.journal) {
      for (const auto& e : env_.journal->Entries()) {
        if (e.kind == netcfg::JournalEntry::Kind::Route && e.route.dst == r.dst && e.route.ifindex == r.ifindex &&
            e.route.gateway == r.gateway) {
          (void)env_.journal->Remove(netcfg::JournalEntry(e));
          break;
        }
      }
    }
  }
  routes.clear();
}

// Replaces rather than merges: the interface's present addresses are deleted first, and failures
// to delete are ignored. The first failed addition ends the run, and configureInterface tests its
// errno for EEXIST.
Status interfaceWatcher::setAddresses(int family, const std::vector<Address>& want) {
  auto current = env_.cfg->Addresses(family);
  if (!current) return current.error();
  for (const auto& a : *current) {
    if (a.ifindex == tun_->index) (void)env_.cfg->DeleteAddress(a);
  }
  for (const auto& a : want) {
    if (auto st = env_.cfg->AddAddress(a); !st) return st;
  }
  return OK();
}

// Has to follow setAddresses: the kernel makes its own routes when addresses go in, and the EEXIST
// branch looks for those.
Status interfaceWatcher::setRoutes(int family, const std::vector<Route>& want) {
  auto current = env_.cfg->Routes(family);
  if (!current) return current.error();
  for (const auto& r : *current) {
    // Routes the kernel made for the interface's own addresses stay.
    if (r.ifindex == tun_->index && r.table == netcfg::kMainTable && r.protocol != netcfg::kProtoKernel) {
      (void)env_.cfg->DeleteRoute(r);
    }
  }
  // Listed at the first EEXIST and reused for later ones, so a run without conflicts needs no
  // second listing.
  std::optional<std::vector<Route>> present;
  for (const auto& r : want) {
    auto st = env_.cfg->AddRoute(r);
    if (!st && ErrnoOf(st.error()) == EEXIST) {
      // The kernel made this route already for one of the interface's own
      // addresses (an Address of 10.100.0.2/24 with 10.100.0.0/24 allowed):
      // the interface has the route it needs. A route to the same
      // destination on another interface is a real conflict.
      if (!present) {
        auto rs = env_.cfg->Routes(family);
        if (!rs) return rs.error();
        present = std::move(*rs);
      }
      if (std::any_of(present->begin(), present->end(), [&](const Route& x) {
            return x.ifindex == tun_->index && x.table == r.table && x.metric == r.metric && x.dst == r.dst.Masked();
          })) {
        continue;
      }
    }
    if (!st) return Error::Wrap(fmt::format("route {}", r.dst.String()), st.error());
  }
  return OK();
}

// Needs conf_ and tun_ as stored by Configure, and takes no lock itself; setupLocked calls it with
// setupMutex_ held. With TableOff the exclusion routes, the metrics and the tunnel's routes are
// left out, while addresses and MTU are still set.
Result<std::vector<Route>> interfaceWatcher::configureInterface(int family) {
  const conf::Config& c = *conf_;
  std::vector<Address> addresses;
  for (const auto& a : c.Interface.Addresses) {
    if (familyOf(a) == family) addresses.push_back(Address{tun_->index, toPrefix(a), family == AF_INET6});
  }
  // A family without an interface address gets no routes either, even when peers allow addresses
  // of it.
  if (addresses.empty()) return std::vector<Route>{};

  std::vector<Route> routes;
  bool hasDefault = false;
  for (const auto& peer : c.Peers) {
    for (auto ip : peer.AllowedIPs) {
      if (familyOf(ip) != family) continue;
      ip.MaskSelf();
      Route r;
      r.dst = toPrefix(ip);
      r.ifindex = tun_->index;
      r.metric = tunnelMetric(family);
      routes.push_back(r);
      // Halves of /1 do not count: they already win over other default routes by prefix length, so
      // no metric need be raised for them.
      if (ip.Cidr == 0) hasDefault = true;
    }
  }

  auto st = setAddresses(family, addresses);
  if (!st && ErrnoOf(st.error()) == EEXIST) {
    // The same address may linger on an interface that went down.
    auto links = env_.cfg->Links();
    auto all = env_.cfg->Addresses(family);
    if (links && all) {
      for (const auto& a : *all) {
        auto l = std::find_if(links->begin(), links->end(), [&](const netcfg::Link& x) { return x.index == a.ifindex; });
        // An address on an interface that is up is in use there and stays.
        bool stale = l != links->end() && !l->OperUp() && a.ifindex != tun_->index;
        bool wanted = std::any_of(addresses.begin(), addresses.end(), [&](const Address& w) { return w.prefix == a.prefix; });
        if (stale && wanted) {
          log::Logf("Cleaning up stale address {} from interface '{}'", a.prefix.String(), l->name);
          (void)env_.cfg->DeleteAddress(a);
        }
      }
    }
    // Starts again from the deletion, so addresses added before the EEXIST are not in the way. A
    // second failure is final.
    st = setAddresses(family, addresses);
  }
  if (!st) return st.error();

  std::sort(routes.begin(), routes.end(), routeLess);
  routes.erase(std::unique(routes.begin(), routes.end(), routeSame), routes.end());

  std::vector<Route> exclusions;
  // Added before the tunnel's default route, so there is no moment when that route is the best
  // match for an endpoint.
  if (hasDefault && !c.Interface.TableOff) exclusions = addEndpointExclusionRoutes(family);

  if (!c.Interface.TableOff) {
    if (hasDefault) {
      // Raised before the tunnel's own default route goes in: the kernel
      // refuses a second default route with the same metric.
      auto raised = netcfg::AdjustOtherDefaultRoutesMetric(*env_.cfg, family, tun_->index, [&](const netcfg::RaisedMetric& m) {
        netcfg::JournalEntry e;
        e.kind = netcfg::JournalEntry::Kind::Metric;
        e.ifname = env_.cfg->LinkByIndex(m.after.ifindex).value_or(netcfg::Link{}).name;
        e.route = m.after;
        e.previousMetric = m.before.metric;
        // Recorded as each route is raised, so Destroy can restore it even when a later step of
        // this run fails.
        raisedMetrics_.push_back(e);
        if (env_.journal) (void)env_.journal->Add(e);
      });
      if (!raised) log::Logf("Warning: failed to adjust other default routes metric: {}", raised.error().Text());
    }
    if (auto rs = setRoutes(family, routes); !rs) {
      // Only a successful return hands the exclusion routes to the caller, so they have to be
      // removed here.
      removeExclusionRoutes(exclusions);
      return rs.error();
    }
  }

  if (c.Interface.MTU != 0) {
    if (auto ms = env_.cfg->SetMTU(tun_->index, c.Interface.MTU); !ms) return Error::Wrap("set MTU", ms.error());
  }
  if (family == AF_INET6) {
    // accept_ra 0 makes the kernel ignore router advertisements on the interface; dad_transmits 0
    // turns off the probes of duplicate address detection.
    std::string dir = env_.ipv6ConfRoot + "/" + tun_->name + "/";
    writeSwitch(dir + "accept_ra", "0");
    writeSwitch(dir + "dad_transmits", "0");
  }

  return exclusions;
}

// Unlike setRoutes, this deletes the kernel-made routes too, as nothing of the interface's set-up
// is to remain. A listing that fails is skipped, and the other one is still worked through.
void interfaceWatcher::flushLocked(int family) {
  auto routes = env_.cfg->Routes(family);
  if (routes) {
    for (const auto& r : *routes) {
      if (r.ifindex == tun_->index && r.table == netcfg::kMainTable) (void)env_.cfg->DeleteRoute(r);
    }
  }
  auto addrs = env_.cfg->Addresses(family);
  if (addrs) {
    for (const auto& a : *addrs) {
      if (a.ifindex == tun_->index) (void)env_.cfg->DeleteAddress(a);
    }
  }
}

void interfaceWatcher::restoreMetricsLocked() {
  for (const auto& e : raisedMetrics_) {
    // Only while the interface is the one whose route was raised.
    auto link = env_.cfg->LinkByIndex(e.route.ifindex);
    if (link && link->name == e.ifname) {
      auto restored = netcfg::RestoreDefaultRouteMetric(*env_.cfg, e.route, e.previousMetric);
      if (!restored) {
        log::Logf("Warning: failed to restore default route metric on interface {}: {}", e.route.ifindex,
                  restored.error().Text());
      }
    }
    if (env_.journal) (void)env_.journal->Remove(e);
  }
  raisedMetrics_.clear();
}

// A second call returns at once, so the destructor may follow an explicit call.
void interfaceWatcher::Destroy() {
  std::unique_ptr<netcfg::DefaultRouteMonitor> m4, m6;
  netcfg::Subscription sub;
  {
    std::lock_guard lk(setupMutex_);
    if (destroyed_) return;
    destroyed_ = true;
    m4 = std::move(changeCallbacks4_);
    m6 = std::move(changeCallbacks6_);
    sub = std::move(interfaceChangeCallback_);
  }
  // Outside the lock, so a notification already running can finish.
  sub.Reset();
  m4.reset();
  m6.reset();
  {
    std::unique_lock lk(dnsMu_);
    // Closed before the wait, so no further Set can start and the Flush at the end is the last DNS
    // call.
    dnsClosed_ = true;
    dnsCv_.wait(lk, [&] { return !dnsBusy_; });
  }
  std::optional<TunInterface> tun;
  {
    std::lock_guard lk(setupMutex_);
    removeExclusionRoutes(exclusionRoutes_);
    // Copied for the DNS flush, which runs after the lock is released; empty if Configure never
    // ran.
    tun = tun_;
    if (tun_) {
      // The index may belong to another interface by now, so the name has to match before anything
      // is deleted.
      auto link = env_.cfg->LinkByIndex(tun_->index);
      if (link && link->name == tun_->name) {
        flushLocked(AF_INET);
        flushLocked(AF_INET6);
      }
    }
    // After the tunnel's own default routes are gone, so the restored
    // routes never compete with them.
    restoreMetricsLocked();
  }
  // A back-end may run a program: no lock held.
  if (tun && env_.dns) {
    if (auto st = env_.dns->Flush(tun->name); !st) {
      log::Logf("Warning: DNS back-end {} failed to restore DNS: {}", env_.dns->Name(), st.error().Text());
    }
  }
}

}  // namespace tavrio::tunnelservice
