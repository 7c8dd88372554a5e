// In-memory link/address/route tables and a change notifier whose events the
// test emits by hand. Behaves like the kernel where the logic above relies on
// it: EEXIST for duplicates, ESRCH/EADDRNOTAVAIL/ENODEV for missing things,
// routes kept in insertion order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "netcfg/callback_registry.h"
#include "netcfg/change_notifier.h"
#include "netcfg/network_configurator.h"
#include "netcfg/socket_binder.h"
#include "base/sys_error.h"

namespace tavrio::testing {

// The tables are public so that a test can rewrite them directly while holding `mu`. The methods
// that touch them take the same non-recursive lock, so a test must release it before calling one.
// No change here announces itself; events are emitted separately through FakeNotifier.
class FakeNetwork final : public netcfg::NetworkConfigurator {
 public:
  using Link = netcfg::Link;
  using Route = netcfg::Route;
  using Address = netcfg::Address;

  std::mutex mu;
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;
  // Raised before the lock is taken and also when the read then fails. Atomic, so tests can
  // compare counts without locking, to tell whether the table was read again.
  std::atomic<int> routeReads{0};
  Error failRoutes;  // when set, Routes() fails with it

  uint32_t AddLink(const std::string& name, bool up = true, const std::string& kind = "") {
    std::lock_guard lk(mu);
    Link l;
    // Counts from 1, so the first three links get 1, 2 and 3, and 0 stays free to mean no
    // interface.
    l.index = static_cast<uint32_t>(links.size() + 1);
    l.name = name;
    l.adminUp = up;
    l.running = up;
    l.kind = kind;
    links.push_back(l);
    return l.index;
  }
  // Changes the carrier only and leaves `adminUp` alone, like a pulled cable. An unknown index is
  // ignored.
  void SetRunning(uint32_t index, bool running) {
    std::lock_guard lk(mu);
    for (auto& l : links) {
      if (l.index == index) l.running = running;
    }
  }
  // Only builds the route, for use in the table or in an event; nothing is stored. Without `gw`
  // the gateway keeps its default.
  Route Default(int family, uint32_t ifindex, uint32_t metric, const char* gw = nullptr) {
    Route r;
    r.dst = netcfg::IPPrefix{netcfg::IPAddr::Any(family), 0};
    if (gw) r.gateway = netcfg::IPAddr::Parse(gw).value();
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
  }

  Result<std::vector<Link>> Links() override {
    std::lock_guard lk(mu);
    return links;
  }
  Status SetLinkUp(uint32_t ifindex, bool up) override {
    return withLink(ifindex, [&](Link& l) { l.adminUp = up; });
  }
  Status SetMTU(uint32_t ifindex, uint32_t mtu) override {
    return withLink(ifindex, [&](Link& l) { l.mtu = mtu; });
  }
  Status DeleteLink(uint32_t ifindex) override {
    std::lock_guard lk(mu);
    auto it = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == ifindex; });
    if (it == links.end()) return SysError("delete link", ENODEV);
    links.erase(it);
    // Routes and addresses go with their link, as in the kernel, so none is left pointing at a
    // missing interface.
    std::erase_if(routes, [&](const Route& r) { return r.ifindex == ifindex; });
    std::erase_if(addresses, [&](const Address& a) { return a.ifindex == ifindex; });
    return OK();
  }
  Result<std::vector<Address>> Addresses(int family) override {
    std::lock_guard lk(mu);
    std::vector<Address> out;
    for (const auto& a : addresses) {
      if (a.prefix.addr.family == family) out.push_back(a);
    }
    return out;
  }
  Status AddAddress(const Address& a) override {
    std::lock_guard lk(mu);
    if (!hasLinkLocked(a.ifindex)) return SysError("add address", ENODEV);
    for (const auto& x : addresses) {
      if (x.ifindex == a.ifindex && x.prefix.addr == a.prefix.addr) return SysError("add address", EEXIST);
    }
    addresses.push_back(a);
    return OK();
  }
  Status DeleteAddress(const Address& a) override {
    std::lock_guard lk(mu);
    auto n = std::erase_if(addresses, [&](const Address& x) {
      return x.ifindex == a.ifindex && x.prefix.addr == a.prefix.addr;
    });
    return n ? OK() : Status(SysError("delete address", EADDRNOTAVAIL));
  }
  Result<std::vector<Route>> Routes(int family) override {
    ++routeReads;
    std::lock_guard lk(mu);
    if (failRoutes) return failRoutes;
    std::vector<Route> out;
    for (const auto& r : routes) {
      if (r.dst.addr.family == family) out.push_back(r);
    }
    return out;
  }
  Status AddRoute(const Route& r) override { return add(r, true); }
  Status AppendRoute(const Route& r) override { return add(r, false); }
  // Destination and table must match; an interface of 0, an unset gateway or a metric of 0 matches
  // anything. Only the first match in insertion order goes. With defaults through interface 1 at
  // metric 100 and interface 2 at metric 600, asking for interface 2 and metric 0 removes the
  // second.
  Status DeleteRoute(const Route& r) override {
    std::lock_guard lk(mu);
    for (auto it = routes.begin(); it != routes.end(); ++it) {
      if (it->dst.Masked() == r.dst.Masked() && it->table == r.table && (!r.ifindex || it->ifindex == r.ifindex) &&
          (!r.gateway.IsValid() || it->gateway == r.gateway) && (!r.metric || it->metric == r.metric)) {
        routes.erase(it);
        return OK();
      }
    }
    return SysError("delete route", ESRCH);
  }

 private:
  // The caller must already hold `mu`; locking here would deadlock.
  bool hasLinkLocked(uint32_t index) {
    return std::any_of(links.begin(), links.end(), [&](const Link& l) { return l.index == index; });
  }
  // Runs `f` on the link with the lock held, so `f` must not call back into the methods that lock.
  // An unknown index gives ENODEV and `f` is not run.
  template <typename F>
  Status withLink(uint32_t index, F f) {
    std::lock_guard lk(mu);
    for (auto& l : links) {
      if (l.index == index) {
        f(l);
        return OK();
      }
    }
    return SysError("link", ENODEV);
  }
  // Destination, table and metric form the key. With a default route at metric 100 through
  // interface 1, adding one at metric 100 through interface 2 fails when `exclusive`, but
  // appending it succeeds. A route that also agrees in interface and gateway is refused either
  // way.
  Status add(const Route& r, bool exclusive) {
    std::lock_guard lk(mu);
    // A route that names no interface skips the link check.
    if (r.ifindex && !hasLinkLocked(r.ifindex)) return SysError("add route", ENODEV);
    for (const auto& x : routes) {
      bool sameKey = x.dst.Masked() == r.dst.Masked() && x.table == r.table && x.metric == r.metric;
      bool identical = sameKey && x.ifindex == r.ifindex && x.gateway == r.gateway;
      if ((exclusive && sameKey) || identical) return SysError("add route", EEXIST);
    }
    Route stored = r;
    stored.dst = r.dst.Masked();
    routes.push_back(stored);
    return OK();
  }
};

class FakeNotifier final : public netcfg::ChangeNotifier {
 public:
  uint64_t Add(Callback cb) override { return registry_.Add(std::move(cb)); }
  void Remove(uint64_t id) override { registry_.Remove(id); }
  // Independent of the tables: a test can change them silently, or report an event that changed
  // nothing.
  void Emit(const netcfg::ChangeEvent& ev) { registry_.Dispatch(ev); }

 private:
  netcfg::CallbackRegistry registry_;
};

// Records every bind call; can be told to fail.
class RecordingBinder final : public netcfg::SocketBinder {
 public:
  struct Call {
    int family;
    uint32_t ifindex;
    bool blackhole;
    bool operator==(const Call&) const = default;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // While set, every bind returns it.
  Error fail;

  Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) override { return record(AF_INET, ifindex, blackhole); }
  Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) override {
    return record(AF_INET6, ifindex, blackhole);
  }
  // Returns a copy made under the lock, so a bind on another thread cannot disturb the comparison.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  Status record(int family, uint32_t ifindex, bool blackhole) {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so refused attempts count as calls too; the monitor's
    // failure test relies on this.
    calls.push_back({family, ifindex, blackhole});
    if (fail) return fail;
    return OK();
  }
};

}  // namespace tavrio::testing
