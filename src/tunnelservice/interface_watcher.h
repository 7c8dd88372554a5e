// Makes the system use the tunnel once its interface and device exist:
// addresses, routes for the peers' allowed addresses, endpoint exclusion
// routes over the physical gateway, other default routes' metrics, MTU, DNS,
// and the pinning of the device's UDP sockets to the physical interface
// (re-pinned when default routes change). Per family, whenever the tunnel's
// interface appears for it; undone by Destroy.
//
// Set-up failures are posted to a queue of two (later ones dropped) that the
// runner reads: code 8 when socket pinning fails, 9 when the interface set-up
// fails, DNS included (a DNS failure is also logged with the back-end's
// name). Thread-safe; notifications arrive on the notifier's thread.
//
// DNS is applied after the set-up lock is released (a back-end may run a
// program), one application at a time; Destroy waits for one in progress.
// Other default routes whose metric was raised get their metric back when
// the watcher is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "conf/config.h"
#include "netcfg/default_route_monitor.h"
#include "netcfg/socket_binder.h"
#include "tunnelservice/net_env.h"
#include "tunnelservice/service_error.h"

namespace tavrio::tunnelservice {

struct interfaceWatcherError {
  services::ServiceError serviceError = services::ServiceError::Success;
  Error err;
};

// The tunnel's interface as the watcher needs it.
struct TunInterface {
  uint32_t index = 0;
  std::string name;
};

// For each family: whether the allowed addresses as written hold a default
// route (0.0.0.0/0, or both 0.0.0.0/1 and 128.0.0.0/1; ::/0, or ::/1 and 8000::/1).
bool hasDefaultRoute(int family, const conf::Config& c);

class interfaceWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<interfaceWatcher>> watchInterface(NetEnv env);
  ~interfaceWatcher();

  void Configure(std::shared_ptr<netcfg::SocketBinder> binder, const conf::Config& c, const TunInterface& tun);
  void Destroy();

  // The first posted error, waiting up to `timeout`.
  std::optional<interfaceWatcherError> NextError(std::chrono::milliseconds timeout);
  // Called (on the posting thread) after each error is posted.
  void OnError(std::function<void()> fn);

  // One family's interface set-up, DNS aside; returns the exclusion routes
  // it added.
  [[nodiscard]] Result<std::vector<netcfg::Route>> configureInterface(int family);

 private:
  // DNS for one family, applied once the set-up lock is released.
  struct DNSWork {
    std::string ifname;
    int family = 0;
    netcfg::DNSSettings settings;
  };

  explicit interfaceWatcher(NetEnv env) : env_(std::move(env)) {}
  void onEvent(const netcfg::ChangeEvent& ev);
  void setupLocked(int family, std::vector<DNSWork>& dns);
  void applyDNS(const std::vector<DNSWork>& work);
  void logPathMTULocked(int family, uint32_t ifindex);
  void restoreMetricsLocked();
  void post(services::ServiceError code, const Error& err);
  std::vector<netcfg::Route> addEndpointExclusionRoutes(int family);
  void removeExclusionRoutes(std::vector<netcfg::Route>& routes);
  Status setAddresses(int family, const std::vector<netcfg::Address>& want);
  Status setRoutes(int family, const std::vector<netcfg::Route>& want);
  void flushLocked(int family);

  NetEnv env_;
  std::mutex setupMutex_;
  std::shared_ptr<netcfg::SocketBinder> binder_;
  std::optional<conf::Config> conf_;
  std::optional<TunInterface> tun_;
  netcfg::Subscription interfaceChangeCallback_;
  std::unique_ptr<netcfg::DefaultRouteMonitor> changeCallbacks4_, changeCallbacks6_;
  std::vector<uint32_t> storedEvents_;  // interface arrivals (indexes) seen before Configure
  std::set<uint32_t> seen_;             // interfaces whose arrival was handled
  std::vector<netcfg::Route> exclusionRoutes_;
  std::vector<netcfg::JournalEntry> raisedMetrics_;  // other default routes raised, with their metric before
  bool mtuLogged_[2] = {false, false};               // IPv4, IPv6
  bool destroyed_ = false;

  std::mutex dnsMu_;
  std::condition_variable dnsCv_;
  bool dnsBusy_ = false;    // a back-end call is running (no lock held meanwhile)
  bool dnsClosed_ = false;  // Destroy began: no more calls

  std::mutex errMu_;
  std::condition_variable errCv_;
  std::deque<interfaceWatcherError> errors_;
  std::function<void()> onError_;  // guarded by errMu_
};

}  // namespace tavrio::tunnelservice
