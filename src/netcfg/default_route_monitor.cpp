#include "netcfg/default_route_monitor.h"

#include "base/gofmt.h"
#include "base/log.h"
#include "netcfg/default_route.h"

namespace tavrio::netcfg {

Result<std::unique_ptr<DefaultRouteMonitor>> DefaultRouteMonitor::Start(int family, uint32_t tunnelIfindex,
                                                                       bool blackhole,
                                                                       std::shared_ptr<NetworkConfigurator> cfg,
                                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                                       std::shared_ptr<SocketBinder> binder) {
  std::unique_ptr<DefaultRouteMonitor> m(
      new DefaultRouteMonitor(family, tunnelIfindex, blackhole, std::move(cfg), std::move(binder)));
  if (auto st = m->bindSocketRoute(); !st) return st.error();
  m->timer_ = std::thread([p = m.get()] { p->timerLoop(); });
  m->sub_ = notifier->Subscribe([p = m.get()](const ChangeEvent& ev) { p->onChange(ev); });
  return m;
}

DefaultRouteMonitor::DefaultRouteMonitor(int family, uint32_t tunnelIfindex, bool blackhole,
                                         std::shared_ptr<NetworkConfigurator> cfg,
                                         std::shared_ptr<SocketBinder> binder)
    : family_(family), tunnelIfindex_(tunnelIfindex), blackholeFlag_(blackhole), cfg_(std::move(cfg)),
      binder_(std::move(binder)) {}

DefaultRouteMonitor::~DefaultRouteMonitor() {
  sub_.Reset();  // no callback runs after this
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

uint32_t DefaultRouteMonitor::BoundIndex() const {
  std::lock_guard lk(bindMu_);
  return lastIndex_ == 0xFFFFFFFF ? 0 : lastIndex_;
}

Status DefaultRouteMonitor::bindSocketRoute() {
  std::lock_guard lk(bindMu_);
  auto best = BestDefaultRoute(*cfg_, family_, tunnelIfindex_);
  if (!best) return best.error();
  uint32_t index = *best ? (*best)->ifindex : 0;
  if (index == lastIndex_) return OK();
  lastIndex_ = index;
  bool blackhole = index == 0 && blackholeFlag_;
  log::Logf("Binding {} socket to interface {} (blackhole={})", FamilyTag(family_), index, gofmt::Bool(blackhole));
  return family_ == AF_INET ? binder_->BindSocketToInterface4(index, blackhole)
                            : binder_->BindSocketToInterface6(index, blackhole);
}

void DefaultRouteMonitor::onChange(const ChangeEvent& ev) {
  using K = ChangeEvent::Kind;
  bool relevant = false;
  switch (ev.kind) {
    case K::RouteAdded:
    case K::RouteRemoved:
      relevant = ev.family == family_ && ev.route && ev.route->IsDefault();
      break;
    case K::LinkChanged:
    case K::LinkRemoved:
    case K::Overrun:
      relevant = true;
      break;
    default:
      break;
  }
  if (!relevant) return;
  bool now = false;
  {
    std::lock_guard lk(mu_);
    auto t = Clock::now();
    if (!burstStart_) burstStart_ = t;
    if (t - *burstStart_ > kMaxBurst) {
      burstStart_.reset();
      fireAt_.reset();
      now = true;
    } else {
      fireAt_ = t + kDebounce;
    }
  }
  cv_.notify_all();
  if (now) (void)bindSocketRoute();
}

void DefaultRouteMonitor::timerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_) return;
    if (!fireAt_) {
      cv_.wait(lk);
      continue;
    }
    if (cv_.wait_until(lk, *fireAt_) == std::cv_status::timeout && fireAt_ && Clock::now() >= *fireAt_) {
      fireAt_.reset();
      burstStart_.reset();
      lk.unlock();
      (void)bindSocketRoute();
      lk.lock();
    }
  }
}

}  // namespace tavrio::netcfg
