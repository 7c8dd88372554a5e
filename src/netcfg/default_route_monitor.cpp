#include "netcfg/default_route_monitor.h"

#include "base/gofmt.h"
#include "base/log.h"
#include "netcfg/default_route.h"

namespace tavrio::netcfg {

Result<std::unique_ptr<DefaultRouteMonitor>> DefaultRouteMonitor::Start(
    int family, uint32_t tunnelIfindex, bool blackhole, std::shared_ptr<NetworkConfigurator> cfg,
    const std::shared_ptr<ChangeNotifier>& notifier, std::shared_ptr<SocketBinder> binder, Clock& clock) {
  std::unique_ptr<DefaultRouteMonitor> m(
      new DefaultRouteMonitor(family, tunnelIfindex, blackhole, std::move(cfg), std::move(binder), clock));
  if (auto st = m->bindSocketRoute(); !st) return st.error();
  m->sub_ = notifier->Subscribe([p = m.get()](const ChangeEvent& ev) { p->onChange(ev); });
  return m;
}

DefaultRouteMonitor::DefaultRouteMonitor(int family, uint32_t tunnelIfindex, bool blackhole,
                                         std::shared_ptr<NetworkConfigurator> cfg,
                                         std::shared_ptr<SocketBinder> binder, Clock& clock)
    : family_(family),
      tunnelIfindex_(tunnelIfindex),
      blackholeFlag_(blackhole),
      cfg_(std::move(cfg)),
      binder_(std::move(binder)),
      timers_(clock),
      debounce_(timers_, [this] { onTimer(); }) {}

DefaultRouteMonitor::~DefaultRouteMonitor() {
  sub_.Reset();  // no change callback runs after this
  debounce_.Del();
  // Members go in reverse order: the timer (waiting for a running choice),
  // then its service.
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
    const int64_t t = timers_.GetClock().Now();
    if (!burstStart_) burstStart_ = t;
    if (t - *burstStart_ > std::chrono::nanoseconds(kMaxBurst).count()) {
      burstStart_.reset();
      debounce_.Del();
      now = true;
    } else {
      debounce_.Mod(std::chrono::nanoseconds(kDebounce).count());
    }
  }
  if (now) (void)bindSocketRoute();
}

void DefaultRouteMonitor::onTimer() {
  {
    std::lock_guard lk(mu_);
    burstStart_.reset();
  }
  (void)bindSocketRoute();
}

}  // namespace tavrio::netcfg
