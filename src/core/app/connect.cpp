// Connect and disconnect orchestration and the status questions of the UI
// and the tray.
#include "base/log.h"
#include "core/app/guard_errors.h"
#include "core/app/shared_app.h"
#include "tunnel/manager.h"

namespace tavrio::core {

Status SharedApp::ConnectAWG(const std::string& publicRequestID, const std::string& keyType,
                             const std::string& isoCountryCode) {
  return ConnectAWGWithOptions(publicRequestID, keyType, isoCountryCode, json::object());
}

Status SharedApp::ConnectAWGWithOptions(const std::string& publicRequestID, const std::string&, const std::string&,
                                        const json&) {
  if (!apiClient()) return errAPIClientNotInitialized();
  if (!awg() || !vless()) return errTunnelManagersNotInitialized();
  if (publicRequestID.empty()) return Error("publicRequestID is empty");
  std::lock_guard lk(reconnectMu);
  return errAPIClientNotInitialized();
}

Status SharedApp::DisconnectAWG() {
  std::lock_guard lk(reconnectMu);
  log::Logf("[ui] DisconnectAWG");
  // The record goes first, whatever the tunnel calls below return.
  lastConfigHash.clear();
  lastConnect = connectSnapshot{};
  const Context c = ctx();
  if (auto previous = activeMgrSnapshot()) return previous->Disconnect(c);
  // Nothing was connected in this run: clean up whatever kind the
  // configuration offers, without failing.
  struct kindManager {
    const char* kind;
    Manager mgr;
  };
  for (const auto& [kind, mgr] : {kindManager{"awg", awg()}, kindManager{"vless", vless()}}) {
    if (!mgr || !configHasVPNType(kind)) continue;
    if (auto st = mgr->Disconnect(c); !st) {
      log::Logf("[ui] DisconnectAWG: {} best-effort cleanup: {}", kind, st.error().Text());
    }
  }
  return OK();
}

Result<std::string> SharedApp::GetAWGStatus() {
  auto m = getActiveMgr();
  if (!m) return errTunnelManagerNotInitialized();
  return m->GetStatus(ctx());
}

Result<bool> SharedApp::IsAWGConnected() {
  auto m = getActiveMgr();
  if (!m) return errTunnelManagerNotInitialized();
  return m->IsConnected(ctx());
}

}  // namespace tavrio::core
