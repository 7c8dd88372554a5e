// The background configuration watcher: while a connected tunnel runs, it
// downloads the recorded connection's configuration again through the
// tunnel-bypassing client, reconnects silently when the text changed, and
// tells the page when the backend blocked the user or deleted the
// subscription. It never overrides a change the user made meanwhile.
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "core/api/client.h"
#include "core/app/shared_app.h"
#include "core/app/subscription_errors.h"
#include "core/config/app_config.h"
#include "core/models/api_error.h"
#include "core/models/envelopes.h"
#include "core/models/preferences.h"
#include "core/storage/storage.h"
#include "tunnel/manager.h"

namespace tavrio::core {

using namespace std::chrono_literals;

// A configured value of zero or less falls back to 12 hours; 30, for example, gives 1,800,000 ms.
std::chrono::milliseconds SharedApp::getConfigRefreshInterval() const {
  const int64_t minutes = cfg().ConfigRefreshIntervalMinutes;
  return minutes <= 0 ? std::chrono::milliseconds(12h)
                      : std::chrono::milliseconds(std::chrono::minutes(minutes));
}

// The thread captures this, so the object must outlive it. A second call while the first thread is
// still joinable would terminate the process, as std::thread assignment does.
void SharedApp::startWatcher() {
  watcher = std::thread([this] { pollAWGConfig(); });
}

// The flag and the period are read once on entry, so a later change of the configuration does not
// affect a loop that is already running.
void SharedApp::pollAWGConfig() {
  if (!cfg().IsBackgroundConfigRefreshEnabled) {
    log::Logf("[watcher] AWG config watcher disabled via remote config");
    return;
  }
  const auto period = watcherPeriodOverride.count() > 0 ? watcherPeriodOverride : getConfigRefreshInterval();
  log::Logf("[watcher] AWG config watcher started interval={}",
            gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(period)));

  // Waits wake on the shell's context ending as well as on destruction.
  const Context c = ctx();
  // Taking watcherMu before notifying keeps the wake-up from slipping in between the waiter's
  // check of its condition and its sleep. The callback refers to this, so it is removed again when
  // the loop ends.
  const uint64_t cb = c.OnDone([this] {
    std::lock_guard lk(watcherMu);
    watcherWake.notify_all();
  });
  // Returns true when the time was reached and false when the watcher must end; a stop that
  // coincides with the deadline wins.
  auto waitUntil = [&](std::chrono::steady_clock::time_point t) {
    std::unique_lock lk(watcherMu);
    watcherWake.wait_until(lk, t, [&] { return watcherStop || c.Done(); });
    return !(watcherStop || c.Done());
  };

  auto next = std::chrono::steady_clock::now() + watcherFirstWait;
  if (waitUntil(next)) {
    checkAWGConfigOnce();
    // The period counts from the end of the first check.
    next = std::chrono::steady_clock::now() + period;
    while (waitUntil(next)) {
      checkAWGConfigOnce();
      // Stepping from the planned time keeps the checks on a fixed grid. With a period of 10 and
      // next at 10, a check ending at 35 moves next to 20 and then to 30; that is already past, so
      // one check runs at once and the following one is due at 40.
      next += period;
      // Ticks that fell due during the check merge into one, run at once.
      const auto now = std::chrono::steady_clock::now();
      while (next + period <= now) next += period;
    }
  }
  c.RemoveCallback(cb);
  log::Logf("[watcher] AWG config watcher stopping");
}

void SharedApp::checkAWGConfigOnce() {
  connectSnapshot snapshot;
  std::string oldHash;
  std::shared_ptr<api::Client> client;
  {
    // The lock covers just the copying, so the download below does not hold it. The copies are
    // compared with the live values again before anything is switched.
    std::lock_guard lk(reconnectMu);
    snapshot = lastConnect;
    oldHash = lastConfigHash;
    client = bypassClient();
  }
  if (!snapshot.Valid || !client) return;

  auto connection = cfg().ConnectionByKeyType(snapshot.KeyType);
  if (!connection) {
    log::Logf("[watcher] key_type={} no longer in AppConfig, skipping refresh",
              gofmt::Quote(snapshot.KeyType));
    return;
  }
  std::string kind = snapshot.Options.VPNType;
  // Without a recorded type, it is worked out from the connection, with the local-route choice as
  // the one option carried over.
  if (kind.empty()) {
    models::ConnectOptions opts;
    opts.LocalRoute = snapshot.Options.LocalRoute;
    kind = resolveVPNType(opts, *connection);
  }
  auto manager = pickManagerByType(kind);
  if (!manager) {
    log::Logf("[watcher] {}", manager.error().Text());
    return;
  }
  const Context c = ctx();
  auto connected = (*manager)->IsConnected(c);
  if (!connected || !*connected) return;
  auto path = connectionPathForType(kind, *connection);
  if (!path) {
    log::Logf("[watcher] {}", path.error().Text());
    return;
  }

  auto downloaded =
      client->DownloadAWGKey(c, snapshot.PublicRequestID, *path, snapshot.ISOCountryCode, false);
  // None of these failures touches the tunnel or the recorded hash, so a later check can try
  // again.
  if (!downloaded) {
    const Error& err = downloaded.error();
    if (models::HasAPICode(err, kBlocked)) {
      log::Logf("[watcher] user blocked by server, keeping tunnel up until next open");
      markUserBlocked();
    } else if (models::HasAPICode(err, kRequestDeleted)) {
      log::Logf("[watcher] request deleted by server, notifying UI");
      emitEvent("awg_request_deleted");
    } else {
      log::Logf("[watcher] DownloadAWGKey failed: {}", err.Text());
    }
    return;
  }
  // An empty text also has a hash, which would differ from the old one and lead to a reconnect
  // with no configuration.
  if (downloaded->RawConfig.empty()) {
    log::Logf("[watcher] empty config from server, skipping");
    return;
  }
  const std::string newHash = sha256Hex(downloaded->RawConfig);
  if (newHash == oldHash) return;

  // Held to the end of the method, so the two comparisons, the switch and the hash update form one
  // step for other users of this mutex.
  std::lock_guard lk(reconnectMu);
  if (!(lastConnect == snapshot)) {
    log::Logf("[watcher] user changed VPN state during refresh, aborting silent reconnect");
    return;
  }
  // An equal snapshot is not enough: the same connection may have been made again with a newer
  // text during the download.
  if (lastConfigHash != oldHash) {
    log::Logf("[watcher] config hash changed during refresh, aborting silent reconnect");
    return;
  }
  log::Logf("[watcher] config changed old={} new={}, silent reconnect", oldHash.substr(0, 8),
            newHash.substr(0, 8));
  models::AWGConfig configuration = *downloaded;
  if (kind == "awg")
    configuration = applyLocalRoute(std::move(configuration), snapshot.KeyType, snapshot.Options.LocalRoute);
  // On failure lastConfigHash keeps its old value, so a later check that finds the tunnel
  // connected sees the difference again.
  if (auto st = switchAndConnectLocked(*manager, configuration.RawConfig, "[watcher] "); !st) {
    log::Logf("[watcher] silent reconnect failed: {}", st.error().Text());
    return;
  }
  if (auto main = apiClient()) main->UpdateDisplayIPs(configuration.RawConfig);
  // This is the hash of the downloaded text, before local routing is applied. Hashing the routed
  // text instead could make an unchanged download look new at the next check.
  lastConfigHash = newHash;
  emitEvent("awg_config_refreshed");
}

// The event follows a successful save, and a status that is already blocked ends the method early.
// Repeated blocked replies therefore raise one event while the stored status stays, and a failed
// save is tried again at the next such reply.
void SharedApp::markUserBlocked() {
  if (!storage) return;
  auto loaded = storage->Load();
  if (!loaded) {
    log::Logf("[watcher] markUserBlocked load failed: {}", loaded.error().Text());
    return;
  }
  if (!*loaded) return;
  models::UserData data = **loaded;
  if (data.SimplifiedStatus == kBlocked) return;
  data.SimplifiedStatus = kBlocked;
  if (auto st = storage->Save(data); !st) {
    log::Logf("[watcher] markUserBlocked save failed: {}", st.error().Text());
    return;
  }
  emitEvent("awg_blocked");
}

}  // namespace tavrio::core
