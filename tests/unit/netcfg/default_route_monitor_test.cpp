// The default-route monitor against in-memory tables: first binding, re-binding
// after changes (debounced, with the 2 s burst cut), what counts as a change,
// the blackhole flag, failures and shutdown.
#include "netcfg/default_route_monitor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "unit/netcfg/fake_network.h"

namespace tavrio::netcfg {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::FakeNotifier;
using testing::RecordingBinder;
using Call = RecordingBinder::Call;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<tavrio::testing::LogCapture>();
    log::SetOutput(log_);
    log::SetTimestamps(false);
    eth = net_->AddLink("eth0");
    wlan = net_->AddLink("wlan0");
    tun = net_->AddLink("tun0", true, "tun");
  }
  void TearDown() override { log::Reset(); }

  Result<std::unique_ptr<DefaultRouteMonitor>> start(int family = AF_INET, bool blackhole = true) {
    return DefaultRouteMonitor::Start(family, tun, blackhole, net_, notifier_, binder_, clock_);
  }
  // Moves the monitor's clock on and waits until the move has had its effect.
  void advance(DefaultRouteMonitor& m, std::chrono::nanoseconds d) {
    clock_.Advance(d.count());
    m.WaitIdle();
  }
  ChangeEvent routeEvent(const Route& r, ChangeEvent::Kind k = ChangeEvent::Kind::RouteAdded) {
    ChangeEvent ev;
    ev.kind = k;
    ev.family = r.dst.addr.family;
    ev.route = r;
    return ev;
  }
  void setRoutes(std::vector<Route> rs) {
    std::lock_guard lk(net_->mu);
    net_->routes = std::move(rs);
  }
  std::shared_ptr<tavrio::testing::LogCapture> log_;
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<RecordingBinder> binder_ = std::make_shared<RecordingBinder>();
  ManualClock clock_;
  uint32_t eth = 0, wlan = 0, tun = 0;
};

TEST_F(MonitorTest, FirstBindingPerFamilyAndBlackhole) {
  struct Case {
    const char* name;
    int family;
    bool flag;
    std::vector<std::tuple<int, uint32_t, uint32_t>> routes;  // family, ifindex, metric
    Call want;
    const char* logLine;
  } cases[] = {
      {"best physical route, tunnel's own skipped", AF_INET, true, {{AF_INET, 3, 0}, {AF_INET, 2, 600}, {AF_INET, 1, 100}},
       {AF_INET, 1, false}, "Binding v4 socket to interface 1 (blackhole=false)"},
      {"v6 table only", AF_INET6, true, {{AF_INET, 1, 0}, {AF_INET6, 2, 1024}}, {AF_INET6, 2, false},
       "Binding v6 socket to interface 2 (blackhole=false)"},
      {"no physical route, tunnel has the default route", AF_INET, true, {{AF_INET, 3, 0}}, {AF_INET, 0, true},
       "Binding v4 socket to interface 0 (blackhole=true)"},
      {"no physical route, split tunnel", AF_INET, false, {}, {AF_INET, 0, false},
       "Binding v4 socket to interface 0 (blackhole=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Route> rs;
    for (auto [f, idx, metric] : c.routes) rs.push_back(net_->Default(f, idx, metric));
    setRoutes(rs);
    binder_->calls.clear();
    log_->clear();
    auto m = start(c.family, c.flag);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(binder_->Calls(), std::vector<Call>{c.want});
    EXPECT_NE(log_->get().find(c.logLine), std::string::npos) << log_->get();
  }
}

TEST_F(MonitorTest, FollowsTheDefaultRouteDebounced) {
  setRoutes({net_->Default(AF_INET, eth, 100), net_->Default(AF_INET, wlan, 600)});
  auto m = start();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(binder_->Calls().size(), 1u);

  // The wired link loses its carrier: a link change, then, after the quiet
  // period and not before, the choice moves.
  net_->SetRunning(eth, false);
  ChangeEvent linkEv;
  linkEv.kind = ChangeEvent::Kind::LinkChanged;
  notifier_->Emit(linkEv);
  advance(**m, DefaultRouteMonitor::kDebounce - 1ns);
  EXPECT_EQ(binder_->Calls().size(), 1u) << "bound before the quiet period";
  advance(**m, 1ns);
  ASSERT_EQ(binder_->Calls().size(), 2u);
  EXPECT_EQ(binder_->Calls().back(), (Call{AF_INET, wlan, false}));
  EXPECT_EQ((*m)->BoundIndex(), wlan);

  // Each change restarts the quiet period.
  net_->SetRunning(eth, true);
  notifier_->Emit(linkEv);
  advance(**m, 100ms);
  notifier_->Emit(linkEv);
  advance(**m, 100ms);
  EXPECT_EQ(binder_->Calls().size(), 2u) << "bound although the changes went on";
  advance(**m, 50ms);
  ASSERT_EQ(binder_->Calls().size(), 3u);
  EXPECT_EQ(binder_->Calls().back(), (Call{AF_INET, eth, false}));

  // A change that leaves the choice as it is reads the table and binds nothing.
  int reads = net_->routeReads;
  notifier_->Emit(routeEvent(net_->Default(AF_INET, eth, 100)));
  advance(**m, DefaultRouteMonitor::kDebounce);
  EXPECT_EQ(net_->routeReads, reads + 1);
  EXPECT_EQ(binder_->Calls().size(), 3u);

  // Not relevant: other family, other prefixes, address changes. The table
  // is not even read again.
  reads = net_->routeReads;
  Route host;
  host.dst = IPPrefix::Parse("192.0.2.1/32").value();
  host.ifindex = eth;
  notifier_->Emit(routeEvent(host));
  notifier_->Emit(routeEvent(net_->Default(AF_INET6, eth, 5)));
  ChangeEvent addrEv;
  addrEv.kind = ChangeEvent::Kind::AddressAdded;
  addrEv.family = AF_INET;
  notifier_->Emit(addrEv);
  advance(**m, DefaultRouteMonitor::kDebounce);
  EXPECT_EQ(net_->routeReads, reads);
}

TEST_F(MonitorTest, LongBurstIsCutAfterTwoSeconds) {
  setRoutes({net_->Default(AF_INET, eth, 100)});
  auto m = start();
  ASSERT_TRUE(m.ok());
  setRoutes({net_->Default(AF_INET, wlan, 100)});
  // A change every 100 ms never leaves the quiet period; the choice is made
  // at the first change more than 2 s after the burst began.
  const auto step = 100ms;
  std::chrono::nanoseconds elapsed{0};
  for (; elapsed <= DefaultRouteMonitor::kMaxBurst; elapsed += step) {
    notifier_->Emit(routeEvent(net_->Default(AF_INET, wlan, 100)));
    ASSERT_EQ(binder_->Calls().size(), 1u) << "bound during the burst at " << elapsed.count() << " ns";
    advance(**m, step);
  }
  notifier_->Emit(routeEvent(net_->Default(AF_INET, wlan, 100)));
  ASSERT_EQ(binder_->Calls().size(), 2u) << "the burst was not cut";
  EXPECT_EQ(binder_->Calls().back(), (Call{AF_INET, wlan, false}));
  // The cut cancels the pending timer, and the next change starts a new burst.
  const int reads = net_->routeReads;
  advance(**m, DefaultRouteMonitor::kDebounce);
  EXPECT_EQ(net_->routeReads, reads);
  notifier_->Emit(routeEvent(net_->Default(AF_INET, wlan, 100)));
  advance(**m, DefaultRouteMonitor::kDebounce);
  EXPECT_EQ(net_->routeReads, reads + 1);
}

TEST_F(MonitorTest, FailuresAndShutdown) {
  net_->failRoutes = Error("table unreadable");
  auto failed = start();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "table unreadable");
  net_->failRoutes = Error();

  setRoutes({net_->Default(AF_INET, eth, 100)});
  binder_->fail = Error("bind refused");
  auto refused = start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "bind refused");

  // Later failures are ignored: the monitor goes on following changes.
  binder_->fail = Error();
  binder_->calls.clear();
  auto m = start();
  ASSERT_TRUE(m.ok());
  binder_->fail = Error("bind refused");
  setRoutes({net_->Default(AF_INET, wlan, 100)});
  notifier_->Emit(routeEvent(net_->Default(AF_INET, wlan, 100)));
  advance(**m, DefaultRouteMonitor::kDebounce);
  ASSERT_EQ(binder_->Calls().size(), 2u);
  binder_->fail = Error();
  setRoutes({net_->Default(AF_INET, eth, 100)});
  notifier_->Emit(routeEvent(net_->Default(AF_INET, eth, 100)));
  advance(**m, DefaultRouteMonitor::kDebounce);
  ASSERT_EQ(binder_->Calls().size(), 3u);

  // After destruction nothing is bound: neither the pending choice nor
  // later changes.
  setRoutes({net_->Default(AF_INET, wlan, 100)});
  notifier_->Emit(routeEvent(net_->Default(AF_INET, wlan, 100)));
  m->reset();
  clock_.Advance(std::chrono::nanoseconds(DefaultRouteMonitor::kDebounce).count());
  notifier_->Emit(routeEvent(net_->Default(AF_INET, eth, 1)));
  EXPECT_EQ(binder_->Calls().size(), 3u);
}

}  // namespace
}  // namespace tavrio::netcfg
