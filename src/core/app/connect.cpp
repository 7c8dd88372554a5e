// Connect and disconnect orchestration and the status questions of the UI
// and the tray.
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/log_text.h"
#include "core/api/client.h"
#include "core/app/guard_errors.h"
#include "core/app/shared_app.h"
#include "core/app/subscription_errors.h"
#include "core/config/app_config.h"
#include "core/models/envelopes.h"
#include "core/models/preferences.h"
#include "core/storage/storage.h"
#include "routing/complement.h"
#include "routing/ipv4_set_builder.h"
#include "routing/loader.h"
#include "routing/rewrite.h"
#include "routing/tunnel_own.h"
#include "tunnel/manager.h"

namespace tavrio::core {

using namespace std::chrono_literals;

namespace {

// Brings tunnels up and down under reconnectMu. A connect settles on a kind, AWG or VLESS, finds
// the manager and download path for it, fetches the configuration, may rewrite its allowed
// addresses, and hands the text to the manager. Only when the manager has accepted it are the
// display addresses, lastConfigHash and lastConnect updated. switchAndConnectLocked takes down a
// manager of the other kind first, and DisconnectAWG clears the record before it touches a tunnel.
// The status methods do not take reconnectMu themselves.
constexpr const char* kAWG = "awg";
constexpr const char* kVLESS = "vless";

// Surrounding white space removed and every leading "/" stripped.
std::string cleanPath(const std::string& path) {
  const size_t b = path.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  const size_t e = path.find_last_not_of(" \t\r\n\v\f");
  // Both positions are inclusive, hence the + 1. For "  /api/x " they are 2 and 7, which gives the
  // 6 characters "/api/x" and, after the next step, "api/x".
  std::string p = path.substr(b, e - b + 1);
  const size_t first = p.find_first_not_of('/');
  // A path of slashes alone counts as empty, so connectionPathForType falls back or fails as it
  // does for a missing one.
  return first == std::string::npos ? "" : p.substr(first);
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // Two padded digits per byte keep the length fixed: 0x0a becomes "0a", and the 32 bytes of a
  // SHA-256 digest give 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Status SharedApp::ConnectAWG(const std::string& publicRequestID, const std::string& keyType,
                             const std::string& isoCountryCode) {
  return ConnectAWGWithOptions(publicRequestID, keyType, isoCountryCode, json::object());
}

Status SharedApp::ConnectAWGWithOptions(const std::string& publicRequestID, const std::string& keyType,
                                        const std::string& isoCountryCode, const json& optionsJSON) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  // Both managers must exist, although only one of them will be used; pickManagerByType relies on
  // this check.
  if (!awg() || !vless()) return errTunnelManagersNotInitialized();
  if (publicRequestID.empty()) return Error("publicRequestID is empty");
  models::ConnectOptions options;
  if (!optionsJSON.is_null()) {
    auto decoded = models::ConnectOptions::FromJSON(optionsJSON);
    if (!decoded) return Error::Wrap("invalid connect options", decoded.error());
    options = *decoded;
  }

  // Held through the download and the connect, so DisconnectAWG or the clean-up in ChangeServer
  // waits for the whole connect instead of clearing the record halfway through.
  std::lock_guard lk(reconnectMu);
  auto connection = cfg().ConnectionByKeyType(keyType);
  if (!connection) return Error(fmt::format("unknown connection key_type={}", gofmt::Quote(keyType)));
  const std::string kind = resolveVPNType(options, *connection);
  auto manager = pickManagerByType(kind);
  if (!manager) return manager.error();
  // Settled before the download, so a connection that lacks a path for this kind fails without a
  // request to the backend.
  auto path = connectionPathForType(kind, *connection);
  if (!path) return path.error();
  log::Logf(
      "[ui] ConnectAWG publicRequestID={} keyType={} isoCountryCode={} local_route={} vpn_type={}(server={})",
      log::Redacted(publicRequestID), keyType, isoCountryCode, gofmt::Bool(options.LocalRoute), kind,
      connection->VPNType);

  auto downloaded = client->DownloadAWGKey(ctx(), publicRequestID, *path, isoCountryCode, false);
  if (!downloaded) return mapSubscriptionError(downloaded.error());
  if (downloaded->RawConfig.empty()) return Error("received empty tunnel config");
  // Taken from the text as downloaded, before applyLocalRoute can change it, so the same download
  // gives the same hash with or without local routing.
  const std::string hash = sha256Hex(downloaded->RawConfig);
  models::AWGConfig configuration = *downloaded;
  // The rewrite works on the allowed addresses of an AWG text; a VLESS configuration goes on
  // unchanged.
  if (kind == kAWG) configuration = applyLocalRoute(std::move(configuration), keyType, options.LocalRoute);

  // A failure returns before the lines below, so they never record a connect that did not succeed.
  if (auto st = switchAndConnectLocked(*manager, configuration.RawConfig, "[ui] ConnectAWG: "); !st)
    return st;
  client->UpdateDisplayIPs(configuration.RawConfig);
  lastConfigHash = hash;
  // Keeps the resolved kind, not the one asked for. If the options named none and the saved
  // setting chose vless, the snapshot says vless, and a later change of the setting does not alter
  // it.
  lastConnect = connectSnapshot{true, publicRequestID, keyType, isoCountryCode, {options.LocalRoute, kind}};
  return OK();
}

// The caller must hold reconnectMu. The other kind's tunnel is taken down before the new one comes
// up, and a failure to do so is logged without stopping the connect.
Status SharedApp::switchAndConnectLocked(const Manager& manager, const std::string& configText,
                                         const std::string& logTag) {
  const Context c = ctx();
  if (auto previous = activeMgrSnapshot(); previous && previous != manager) {
    if (auto st = previous->Disconnect(c); !st) {
      log::Logf("{}previous transport disconnect failed: {}", logTag, st.error().Text());
    }
    // Cleared before Connect, so if that fails the manager just disconnected is not left recorded
    // as the active one.
    setActiveMgr(nullptr);
  }
  // A previous manager that is the chosen one puts the new text in force itself.
  if (auto st = manager->Connect(c, configText); !st) return st;
  setActiveMgr(manager);
  return OK();
}

// The first usable answer wins: the options, then the saved setting, then the connection. A value
// other than awg or vless is passed over, not refused, and the last step turns anything but vless
// into awg. With no option, vless saved and awg on the connection, the result is vless.
std::string SharedApp::resolveVPNType(const models::ConnectOptions& options,
                                      const config::Connection& connection) {
  for (const std::string& candidate : {config::normalizedVPNType(options.VPNType), savedVPNTypeOverride()}) {
    if (candidate == kAWG || candidate == kVLESS) return candidate;
  }
  return config::normalizedVPNType(connection.VPNType) == kVLESS ? kVLESS : kAWG;
}

// Only a stored value counts, not the declared default that GetSettingValue would give; such a
// default would override the connection's own type. No storage, unreadable preferences and no
// entry all give an empty string, which resolveVPNType passes over.
std::string SharedApp::savedVPNTypeOverride() {
  if (!storage) return "";
  auto prefs = storage->LoadPreferences();
  if (!prefs) return "";
  auto it = prefs->SettingValues.find("vpn_type");
  return it == prefs->SettingValues.end() ? "" : config::normalizedVPNType(it->second);
}

// The manager is returned without a null check, so a successful result alone does not prove that
// there is one.
Result<SharedApp::Manager> SharedApp::pickManagerByType(const std::string& kind) const {
  if (kind == kAWG) return awg();
  if (kind == kVLESS) return vless();
  return Error(fmt::format("unknown vpn_type={}", gofmt::Quote(kind)));
}

Result<std::string> SharedApp::connectionPathForType(const std::string& kind,
                                                     const config::Connection& connection) const {
  if (kind == kAWG) {
    std::string path = cleanPath(connection.RelativePath);
    // Only AWG has this second source; a VLESS path has to come from the connection itself.
    if (path.empty()) path = cfg().AWGRelativePath();
    if (path.empty()) {
      return Error(
          fmt::format("connection {} has no relative_path for AWG", gofmt::Quote(connection.KeyType)));
    }
    return path;
  }
  if (kind == kVLESS) {
    std::string path = cleanPath(connection.RelativePathVLESS);
    // Must not be passed on empty: the client takes an empty path as its AWG download path and
    // would fetch a configuration of the wrong kind.
    if (path.empty()) {
      return Error(fmt::format("connection {} has no relative_path_vless \u2014 cannot run as VLESS",
                               gofmt::Quote(connection.KeyType)));
    }
    return path;
  }
  return Error(fmt::format("unknown vpn_type={}", gofmt::Quote(kind)));
}

models::AWGConfig SharedApp::applyLocalRoute(models::AWGConfig configuration, const std::string& keyType,
                                             bool localRoute) {
  if (!localRoute) return configuration;
  auto connection = cfg().ConnectionByKeyType(keyType);
  if (!connection || !connection->IsLocalRoutingAvailable) return configuration;
  std::vector<std::string> sources;
  if (connection->LocalRoutingLink && !connection->LocalRoutingLink->empty()) {
    sources.push_back(*connection->LocalRoutingLink);
  }
  Result<routing::LoadResult> loaded = [&] {
    // ConnectAWGWithOptions calls this with reconnectMu held, so the limit also bounds how long a
    // slow load can keep a disconnect waiting.
    const Context c = Context::WithTimeout(ctx(), 30s);
    auto r = routing::Load(c, sources);
    c.Cancel();
    return r;
  }();
  if (!loaded) {
    log::Logf("[ui] routing.Load failed, connecting without bypass: {}", loaded.error().Text());
    return configuration;
  }
  // The complement leaves out private space, where the tunnel's own subnet
  // and resolver usually are: they stay inside the tunnel.
  routing::IPv4SetBuilder allow;
  for (const auto& p : routing::Complement(loaded->Prefixes)) allow.Add(p);
  for (const auto& p : routing::TunnelOwnPrefixes(configuration.RawConfig)) allow.Add(p);
  routing::RewriteOptions opts;
  opts.V4Prefixes = allow.IPSet().Prefixes();
  // Exclusions are worked out for IPv4 only; IPv6 gets a catch-all in place of a computed list.
  opts.IPv6CatchAll = true;
  opts.ChunkSize = 200;
  auto rewritten = routing::RewriteAllowedIPs(configuration.RawConfig, opts);
  if (!rewritten) {
    log::Logf("[ui] routing.RewriteAllowedIPs failed, connecting without bypass: {}",
              rewritten.error().Text());
    return configuration;
  }
  log::Logf("[ui] bypass_ru applied key_type={} source={} ru={} allow={}", keyType, loaded->Source,
            loaded->Prefixes.size(), opts.V4Prefixes.size());
  // Replaced only after both steps have succeeded, so a half-finished rewrite never reaches the
  // manager.
  configuration.RawConfig = std::move(*rewritten);
  return configuration;
}

Status SharedApp::DisconnectAWG() {
  std::lock_guard lk(reconnectMu);
  log::Logf("[ui] DisconnectAWG");
  // The record goes first, whatever the tunnel calls below return.
  lastConfigHash.clear();
  lastConnect = connectSnapshot{};
  const Context c = ctx();
  // The manager's own error goes back to the caller here, unlike in the clean-up below. The active
  // manager is not reset, so a second call asks the same one again.
  if (auto previous = activeMgrSnapshot()) return previous->Disconnect(c);
  // Nothing was connected in this run: clean up whatever kind the
  // configuration offers, without failing.
  struct kindManager {
    const char* kind;
    Manager mgr;
  };
  // Each kind is tried on its own: a missing manager or a kind the configuration does not offer is
  // skipped, and a failure for AWG does not keep VLESS from being cleaned up.
  for (const auto& [kind, mgr] : {kindManager{kAWG, awg()}, kindManager{kVLESS, vless()}}) {
    if (!mgr || !configHasVPNType(kind)) continue;
    if (auto st = mgr->Disconnect(c); !st) {
      log::Logf("[ui] DisconnectAWG: {} best-effort cleanup: {}", kind, st.error().Text());
    }
  }
  return OK();
}

Result<std::string> SharedApp::GetAWGStatus() {
  auto m = getActiveMgr();
  // Having no manager is an error, not a "disconnected" status; the same holds in IsAWGConnected,
  // where false comes only from a manager.
  if (!m) return errTunnelManagerNotInitialized();
  return m->GetStatus(ctx());
}

Result<bool> SharedApp::IsAWGConnected() {
  auto m = getActiveMgr();
  if (!m) return errTunnelManagerNotInitialized();
  return m->IsConnected(ctx());
}

}  // namespace tavrio::core
