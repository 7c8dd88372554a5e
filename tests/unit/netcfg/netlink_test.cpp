// rtnetlink tables inside a namespace of the test's own: links, addresses,
// routes, the choice of the physical default route, raising other default
// routes' metrics, and change notifications.
#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netcfg/default_route.h"
#include "netcfg/linux/netlink_configurator.h"
#include "netcfg/linux/netlink_notifier.h"
#include "netcfg/other_default_routes.h"
#include "base/sys_error.h"
#include "unit/netcfg/netns.h"

namespace tavrio::netcfg {
namespace {

using testing::Netns;

// Runs the configurator, the default-route helpers and the notifier against real kernel tables.
// The fixture moves the test thread into a new namespace before it opens the configurator, so
// direct calls such as if_nametoindex see the same interfaces. Tests set up links mostly with
// `ip`, make changes through the classes under test and read the result back from a fresh dump or
// an event. Order matters in the set-up: a link must be up and have an address before an ordinary
// gateway route through it is accepted.
IPPrefix P(const char* s) { return IPPrefix::Parse(s).value(); }
IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }
// An empty gw (`{}`) makes a route straight to the link. With onlink set, the kernel takes the
// gateway as directly reachable even if no subnet of the interface covers it. The protocol is left
// at the default of Route.
Route R(const char* dst, IPAddr gw, uint32_t ifindex, uint32_t metric, uint32_t table = kMainTable,
        bool onlink = false) {
  Route r;
  r.dst = P(dst);
  r.gateway = gw;
  r.ifindex = ifindex;
  r.metric = metric;
  r.table = table;
  r.onlink = onlink;
  return r;
}

class NetlinkTest : public ::testing::Test {
 protected:
  // The thread has to enter first: a socket stays tied to the namespace its creator was in, so
  // opening the configurator earlier would aim the tests at the host's own network.
  void SetUp() override {
    enter_ = std::make_unique<Netns::Enter>(ns_);
    auto c = NetlinkConfigurator::Open();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cfg_ = *c;
  }
  // Drops the test's hold on the configurator, then returns the thread to its own namespace. This
  // runs before the members are destroyed, so the thread has left by the time ns_ is deleted.
  // After a failed SetUp cfg_ is null, and resetting it does nothing.
  void TearDown() override {
    cfg_.reset();
    enter_.reset();
  }
  // A veth pair NAME/NAME-p, both ends up (so NAME has a carrier).
  uint32_t veth(const std::string& name, bool carrier = true) {
    // The peer's name is the given name plus "p", as in a0 and a0p. The checks are EXPECT because
    // ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(ns_.Ip("link add " + name + " type veth peer name " + name + "p"), 0);
    EXPECT_EQ(ns_.Ip("link set " + name + " up"), 0);
    // With the peer left down, the link is up by configuration but has no carrier. The choice of a
    // default route depends on that difference.
    if (carrier) {
      EXPECT_EQ(ns_.Ip("link set " + name + "p up"), 0);
    }
    return if_nametoindex(name.c_str());
  }
  // Keeps the order of the kernel's dump, which the equal-metric check relies on. A failed dump
  // gives an empty list, so callers that use front() need at least one default route in place.
  std::vector<Route> mainDefaults(int family) {
    std::vector<Route> out;
    auto all = cfg_->Routes(family);
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (auto& r : *all) {
      if (r.IsDefault() && r.table == kMainTable) out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last, after the guard and the configurator pointer.
  Netns ns_;
  std::unique_ptr<Netns::Enter> enter_;
  std::shared_ptr<NetlinkConfigurator> cfg_;
};

TEST_F(NetlinkTest, LinksMTUAndUpDown) {
  ASSERT_EQ(ns_.Ip("link add t0 type veth peer name t0p"), 0);
  auto l = cfg_->LinkByName("t0");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->kind, "veth");
  EXPECT_FALSE(l->adminUp);

  ASSERT_TRUE(cfg_->SetMTU(l->index, 1280).ok());
  ASSERT_TRUE(cfg_->SetLinkUp(l->index, true).ok());
  auto after = cfg_->LinkByIndex(l->index).value();
  EXPECT_EQ(after.mtu, 1280u);
  EXPECT_TRUE(after.adminUp);
  // The kernel settles the operational state asynchronously; until then a
  // freshly raised link reads as running.
  for (int i = 0; i < 100 && after.OperUp(); ++i) {
    // At most 100 rounds of 20 ms, about two seconds. Each round needs a new lookup because
    // `after` is a snapshot that does not follow the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = cfg_->LinkByIndex(l->index).value();
  }
  EXPECT_FALSE(after.OperUp()) << "the peer is down, so there is no carrier";

  ASSERT_TRUE(cfg_->SetLinkUp(l->index, false).ok());
  EXPECT_FALSE(cfg_->LinkByIndex(l->index)->adminUp);

  // An MTU of 10 is below the smallest the kernel allows on this device, and its EINVAL has to
  // reach the caller unchanged.
  EXPECT_EQ(ErrnoOf(cfg_->SetMTU(l->index, 10).error()), EINVAL);
  ASSERT_TRUE(cfg_->DeleteLink(l->index).ok());
  EXPECT_EQ(ErrnoOf(cfg_->LinkByName("t0").error()), ENODEV);
  // The index comes from the copy taken at the start, so it can still be used to ask for a link
  // that no longer exists.
  EXPECT_EQ(ErrnoOf(cfg_->DeleteLink(l->index).error()), ENODEV);
}

TEST_F(NetlinkTest, AddressesBothFamilies) {
  uint32_t idx = veth("a0");
  struct Case {
    const char* prefix;
    int family;
  } cases[] = {{"10.44.0.2/24", AF_INET}, {"fd00:44::2/64", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The last field is noDAD, set for IPv6 alone: duplicate address detection would otherwise
    // hold the new address as tentative for a while.
    Address a{idx, P(c.prefix), c.family == AF_INET6};
    ASSERT_TRUE(cfg_->AddAddress(a).ok());
    auto list = cfg_->Addresses(c.family).value();
    // The dump covers the whole namespace, including IPv6 link-local addresses the kernel adds by
    // itself, so both interface and prefix have to match.
    auto found = std::find_if(list.begin(), list.end(), [&](const Address& x) {
      return x.ifindex == idx && x.prefix == a.prefix;
    });
    ASSERT_NE(found, list.end());
    EXPECT_EQ(found->noDAD, c.family == AF_INET6);
    for (const auto& x : list) EXPECT_EQ(x.prefix.addr.family, c.family);

    auto again = cfg_->AddAddress(a);
    ASSERT_FALSE(again.ok());
    // The kernel's errno is passed through: adding twice gives EEXIST, and deleting twice gives
    // EADDRNOTAVAIL below.
    EXPECT_EQ(ErrnoOf(again.error()), EEXIST);

    ASSERT_TRUE(cfg_->DeleteAddress(a).ok());
    auto gone = cfg_->DeleteAddress(a);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(ErrnoOf(gone.error()), EADDRNOTAVAIL);
  }
}

TEST_F(NetlinkTest, RoutesOnLinkViaGatewayAndTables) {
  uint32_t idx = veth("r0");
  ASSERT_TRUE(cfg_->AddAddress({idx, P("10.45.0.2/24")}).ok());
  ASSERT_TRUE(cfg_->AddAddress({idx, P("fd00:45::2/64"), true}).ok());

  struct Case {
    const char* name;
    Route r;
  } cases[] = {
      {"v4 on-link", R("10.99.0.0/16", {}, idx, 0)},
      {"v4 via gateway, metric", R("198.51.100.7/32", A("10.45.0.1"), idx, 7)},
      {"v4 other table", R("0.0.0.0/0", A("10.45.0.1"), idx, 0, 1234)},
      {"v4 on-link gateway outside the subnet", R("203.0.113.0/24", A("192.0.2.1"), idx, 3, kMainTable, true)},
      {"v6 on-link", R("fd00:99::/48", {}, idx, 5)},
      {"v6 default via gateway", R("::/0", A("fd00:45::1"), idx, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int family = c.r.dst.addr.family;
    // The second AddRoute, in the message, is evaluated only if the assertion fails; in a passing
    // run the route is added once, so the later EEXIST comes from `dup`.
    ASSERT_TRUE(cfg_->AddRoute(c.r).ok()) << cfg_->AddRoute(c.r).error().Text();
    auto routes = cfg_->Routes(family).value();
    // The table is compared because the dump is not limited to the main one: the case in table
    // 1234 must be found as well. IPv6 cases name a metric other than 0, since the kernel stores 0
    // as 1024 there and the comparison would miss it.
    auto found = std::find_if(routes.begin(), routes.end(), [&](const Route& x) {
      return x.dst == c.r.dst && x.table == c.r.table && x.ifindex == idx && x.metric == c.r.metric;
    });
    ASSERT_NE(found, routes.end());
    EXPECT_EQ(found->gateway, c.r.gateway);
    // R sets no protocol, so this checks the value a route gets when the caller names none.
    EXPECT_EQ(found->protocol, kProtoStatic);
    EXPECT_EQ(found->onlink, c.r.onlink);

    auto dup = cfg_->AddRoute(c.r);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(ErrnoOf(dup.error()), EEXIST);

    ASSERT_TRUE(cfg_->DeleteRoute(c.r).ok());
    auto gone = cfg_->DeleteRoute(c.r);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(ErrnoOf(gone.error()) == ESRCH || ErrnoOf(gone.error()) == ENOENT) << gone.error().Text();
  }
  // A gateway outside every subnet is unreachable unless the route says on-link.
  auto bad = cfg_->AddRoute(R("203.0.113.0/24", A("192.0.2.1"), idx, 3));
  // Destination, gateway and metric are those of the fourth case; without the onlink flag the same
  // route is refused.
  EXPECT_FALSE(bad.ok());
}

// Four default routes compete: tu0 with metric 0, dn0 with 10 but no carrier, lo0 with 50 and hi0
// with 200. Leaving out tu0 must give lo0, because dn0 is passed over despite its lower metric.
// The veth tu0 plays the tunnel.
TEST_F(NetlinkTest, BestDefaultRouteChoice) {
  veth("hi0");
  uint32_t lo = veth("lo0");
  veth("dn0", /*carrier=*/false);
  uint32_t tu = veth("tu0");
  ASSERT_EQ(ns_.Ip("addr add 10.1.0.2/24 dev hi0"), 0);
  ASSERT_EQ(ns_.Ip("addr add 10.2.0.2/24 dev lo0"), 0);
  ASSERT_EQ(ns_.Ip("addr add 10.3.0.2/24 dev dn0"), 0);
  ASSERT_EQ(ns_.Ip("route add default via 10.1.0.1 dev hi0 metric 200"), 0);
  ASSERT_EQ(ns_.Ip("route add default via 10.2.0.1 dev lo0 metric 50"), 0);
  // The lowest metric, but its interface has no carrier.
  ASSERT_EQ(ns_.Ip("route add default via 10.3.0.1 dev dn0 metric 10"), 0);
  ASSERT_EQ(ns_.Ip("route add default dev tu0 metric 0"), 0);

  struct Case {
    const char* name;
    // The interface index to leave out. 0 leaves out none, as the kernel numbers interfaces from
    // 1.
    uint32_t exclude;
    uint32_t want;
  } cases[] = {
      {"no exclusion: the tunnel's own route wins", 0, tu},
      {"tunnel excluded: lowest metric with a carrier", tu, lo},
      {"second best", lo, tu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = BestDefaultRoute(*cfg_, AF_INET, c.exclude);
    ASSERT_TRUE(best.ok());
    ASSERT_TRUE(best->has_value());
    EXPECT_EQ((*best)->ifindex, c.want);
  }
  // With the tunnel left out this follows the same choice as above, lo0, and gives that route's
  // gateway.
  auto gw = PhysicalGateway(*cfg_, AF_INET, tu);
  ASSERT_TRUE(gw.ok());
  EXPECT_EQ(gw->gateway, A("10.2.0.1"));

  // Equal metrics: the first in the kernel's order wins, and stays the same.
  ASSERT_EQ(ns_.Ip("route change default via 10.1.0.1 dev hi0 metric 200"), 0);
  ASSERT_EQ(ns_.Ip("route del default dev lo0"), 0);
  // `append` is needed because `add` refuses a second route with the same destination and metric.
  ASSERT_EQ(ns_.Ip("route append default via 10.2.0.1 dev lo0 metric 200"), 0);
  uint32_t firstListed = 0;
  for (const auto& r : mainDefaults(AF_INET)) {
    // Takes just the first route with metric 200, as 0 marks that none was seen yet. The expected
    // winner is read from the dump, so the test does not assume how the kernel orders equal
    // metrics.
    if (r.metric == 200 && firstListed == 0) firstListed = r.ifindex;
  }
  auto tie = BestDefaultRoute(*cfg_, AF_INET, tu);
  ASSERT_TRUE(tie.ok() && tie->has_value());
  EXPECT_EQ((*tie)->ifindex, firstListed);

  // Only the tunnel's default route (and a dead one) left.
  ASSERT_EQ(ns_.Ip("route del default dev hi0"), 0);
  ASSERT_EQ(ns_.Ip("route del default dev lo0"), 0);
  // tu0 is excluded and dn0 has no carrier, so nothing qualifies. That is a success with an empty
  // optional, not an error.
  auto none = BestDefaultRoute(*cfg_, AF_INET, tu);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // PhysicalGateway has no empty result to give: the same situation is an error here, with a fixed
  // text.
  auto noGw = PhysicalGateway(*cfg_, AF_INET, tu);
  ASSERT_FALSE(noGw.ok());
  EXPECT_EQ(noGw.error().Text(), "no physical default route found");
}

// Default routes with a metric below 100 go up to 100 and higher ones keep theirs: m0 goes from 25
// to 100, m2 from 0 to 100, and m1 stays at 200. The callback reports each raised route, hence two
// reports.
TEST_F(NetlinkTest, OtherDefaultRoutesRaisedTo100) {
  uint32_t a = veth("m0"), b = veth("m1"), c = veth("m2"), tu = veth("mt");
  ASSERT_EQ(ns_.Ip("addr add 10.5.0.2/24 dev m0"), 0);
  ASSERT_EQ(ns_.Ip("addr add 10.6.0.2/24 dev m1"), 0);
  ASSERT_EQ(ns_.Ip("addr add 10.7.0.2/24 dev m2"), 0);
  ASSERT_EQ(ns_.Ip("route add default via 10.5.0.1 dev m0 metric 25"), 0);
  ASSERT_EQ(ns_.Ip("route add default via 10.6.0.1 dev m1 metric 200"), 0);
  ASSERT_EQ(ns_.Ip("route add default via 10.7.0.1 dev m2 metric 0"), 0);
  // A default route in a table other than the main one; it must not add to the two reports.
  ASSERT_EQ(ns_.Ip("route add default dev mt metric 0 table 77"), 0);
  ASSERT_EQ(ns_.Ip("-6 route add default dev m0 metric 30"), 0);

  std::vector<RaisedMetric> raised;
  ASSERT_TRUE(AdjustOtherDefaultRoutesMetric(*cfg_, AF_INET, tu, [&](const RaisedMetric& r) { raised.push_back(r); })
                  .ok());
  std::map<uint32_t, uint32_t> metrics;
  for (const auto& r : mainDefaults(AF_INET)) metrics[r.ifindex] = r.metric;
  EXPECT_EQ(metrics, (std::map<uint32_t, uint32_t>{{a, 100}, {b, 200}, {c, 100}}));
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(mainDefaults(AF_INET6).front().metric, 30u) << "only the given family changes";

  // A second run has nothing left to do; the tunnel's own route is never touched.
  ASSERT_EQ(ns_.Ip("route add default dev mt metric 0"), 0);
  raised.clear();
  ASSERT_TRUE(AdjustOtherDefaultRoutesMetric(*cfg_, AF_INET, tu, [&](const RaisedMetric& r) { raised.push_back(r); })
                  .ok());
  EXPECT_TRUE(raised.empty());

  // The callback may be left out. The IPv6 route, untouched by the IPv4 runs, now goes from 30 to
  // 100.
  ASSERT_TRUE(AdjustOtherDefaultRoutesMetric(*cfg_, AF_INET6, tu).ok());
  EXPECT_EQ(mainDefaults(AF_INET6).front().metric, 100u);

  // Putting them back: m0 normally; m2 as after a crash between adding the
  // raised route and deleting the original (both there); a route that is
  // gone is left alone.
  ASSERT_EQ(ns_.Ip("route append default via 10.7.0.1 dev m2 metric 0"), 0);
  // The front element is just a starting value, as the list also holds routes of the other
  // interfaces; the loop picks the one on m0.
  Route m0 = mainDefaults(AF_INET).front();
  for (const auto& r : mainDefaults(AF_INET)) {
    if (r.ifindex == a) m0 = r;
  }
  // Takes the route as it is now, with metric 100, and the metric to go back to. True in the
  // result means the metric was put back.
  auto back = RestoreDefaultRouteMetric(*cfg_, m0, 25);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back);
  Route m2raised = m0;
  for (const auto& r : mainDefaults(AF_INET)) {
    if (r.ifindex == c && r.metric == 100) m2raised = r;
  }
  // The route with metric 0 is already there, so restoring has to accept that and still remove the
  // one with 100.
  back = RestoreDefaultRouteMetric(*cfg_, m2raised, 0);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back);
  metrics.clear();
  for (const auto& r : mainDefaults(AF_INET)) {
    // The tunnel's own route was added to the main table above, so it is skipped to match the
    // expected map.
    if (r.ifindex != tu) metrics[r.ifindex] = r.metric;
  }
  EXPECT_EQ(metrics, (std::map<uint32_t, uint32_t>{{a, 25}, {b, 200}, {c, 0}}));
  // m0 still describes the route with metric 100, which the first call replaced. Restoring it
  // again succeeds with false, so a repeated undo is no error.
  back = RestoreDefaultRouteMetric(*cfg_, m0, 25);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(*back) << "the raised route is gone";
}

TEST_F(NetlinkTest, NotificationsAndUnsubscribe) {
  // Started while the thread is inside the namespace, so its socket hears that namespace's
  // changes.
  auto n = NetlinkNotifier::Start();
  ASSERT_TRUE(n.ok());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeEvent> seen;
  Subscription sub = (*n)->Subscribe([&](const ChangeEvent& ev) {
    std::lock_guard lk(mu);
    seen.push_back(ev);
    cv.notify_all();
  });
  // Searches all events since subscribing, so one that arrived before the wait began still counts.
  // The predicate runs with mu held and must not lock it again.
  auto waitFor = [&](auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      return std::any_of(seen.begin(), seen.end(), pred);
    });
  };
  uint32_t idx = veth("n0");
  // The kind is tested first because link, address and route are dereferenced right after it; &&
  // stops before that on events of another kind.
  EXPECT_TRUE(waitFor([&](const ChangeEvent& e) {
    return e.kind == ChangeEvent::Kind::LinkChanged && e.link->index == idx && e.link->OperUp();
  }));
  ASSERT_TRUE(cfg_->AddAddress({idx, P("10.50.0.2/24")}).ok());
  EXPECT_TRUE(waitFor([&](const ChangeEvent& e) {
    return e.kind == ChangeEvent::Kind::AddressAdded && e.address->ifindex == idx && e.family == AF_INET;
  }));
  ASSERT_TRUE(cfg_->AddRoute(R("0.0.0.0/0", A("10.50.0.1"), idx, 9)).ok());
  EXPECT_TRUE(waitFor([&](const ChangeEvent& e) {
    return e.kind == ChangeEvent::Kind::RouteAdded && e.route->IsDefault() && e.route->metric == 9;
  }));
  ASSERT_TRUE(cfg_->DeleteRoute(R("0.0.0.0/0", A("10.50.0.1"), idx, 9)).ok());
  EXPECT_TRUE(waitFor([&](const ChangeEvent& e) {
    return e.kind == ChangeEvent::Kind::RouteRemoved && e.route->IsDefault();
  }));

  // After Reset the callback sees nothing more: a second subscriber that
  // sees the next change proves the notifier has dispatched it.
  sub.Reset();
  // Taken under the lock once Reset has returned; `seen` must still have this size at the end.
  size_t before;
  {
    std::lock_guard lk(mu);
    before = seen.size();
  }
  std::vector<ChangeEvent> later;
  // Declared after `later`, the vector its callback fills, and so destroyed before it.
  Subscription witness = (*n)->Subscribe([&](const ChangeEvent& ev) {
    std::lock_guard lk(mu);
    later.push_back(ev);
    cv.notify_all();
  });
  ASSERT_EQ(ns_.Ip("link set n0 mtu 1300"), 0);
  // Held to the end of the test so that `seen` is read under the lock. As the last local it is
  // released first, so a callback waiting for mu can go on before the subscriptions and the
  // notifier are destroyed.
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] {
    return std::any_of(later.begin(), later.end(), [&](const ChangeEvent& e) {
      return e.kind == ChangeEvent::Kind::LinkChanged && e.link->index == idx && e.link->mtu == 1300;
    });
  }));
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace tavrio::netcfg
