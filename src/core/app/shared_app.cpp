/*
 * Creates the application object, runs its start-up sequence once, and stops its watcher task on
 * destruction. Startup publishes the shell first, then the main backend client, both tunnel
 * managers and the bypassing client, and starts the watcher last, so that task begins with these
 * fields already filled as far as they could be. The remaining methods read the published fields
 * or the active manager under its lock, and fall back when either is absent.
 */
#include "core/app/shared_app.h"

#include "core/system/hwid.h"
#include "core/version/version.h"
#include "tunnel/manager.h"

namespace tavrio::core {

SharedApp::SharedApp(std::string productName, std::shared_ptr<storage::Storage> storage,
                     std::shared_ptr<const config::AppConfig> appConfig)
    : productName(std::move(productName)), storage(std::move(storage)), appConfig(std::move(appConfig)) {}

SharedApp::~SharedApp() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it, missing the change and
    // sleeping through the notification. The lock must be gone before the join, because the
    // watcher needs it to leave its wait.
    std::lock_guard lk(watcherMu);
    watcherStop = true;
  }
  watcherWake.notify_all();
  if (watcher.joinable()) watcher.join();
}

std::shared_ptr<SharedApp> SharedApp::NewSharedApp(const std::string& productName) {
  auto store = newStorage(productName);
  auto cfg = loadAppConfig(productName);
  return newSharedAppFrom(productName, std::move(store), std::move(cfg));
}

std::shared_ptr<SharedApp> SharedApp::newSharedAppFrom(const std::string& productName,
                                                       std::shared_ptr<storage::Storage> storage,
                                                       std::shared_ptr<const config::AppConfig> appConfig) {
  return std::shared_ptr<SharedApp>(new SharedApp(productName, std::move(storage), std::move(appConfig)));
}

Context SharedApp::ctx() const {
  auto s = shell();
  return s ? s->Ctx() : Context::Background();
}

void SharedApp::Startup(std::shared_ptr<ShellHandle> handle) {
  // A null handle is turned away before the exchange, so it does not use up the single start.
  if (!handle || started.exchange(true)) return;
  shell_.set(std::move(handle));
  initFileLog();
  removeLeftoverUpdateScript();
  const std::string deviceID = system::GenerateHWID(productName);
  if (!version::isDevVersionText(appVersionText())) registerRemovalEntryIfInstalled();
  logConfig();
  ApiClient.set(newAPIClient(deviceID, nullptr, 30));
  auto [awgManager, vlessManager] = buildTunnelManagers(productName);
  awgMgr.set(std::move(awgManager));
  vlessMgr.set(std::move(vlessManager));
  // Without a client of its own the watcher's backend client would go
  // through the tunnel, so it is only built over the bypassing transport.
  if (auto bypassHTTP = newBypassHTTPClient()) {
    bypassApiClient.set(newAPIClient(deviceID, bypassHTTP, 0));
  }
  startWatcher();
}

void SharedApp::focusWindow() {
  auto s = shell();
  if (!s) return;
  s->Unminimise();
  s->Show();
  // Switching always-on-top on and straight off raises the window without leaving it pinned above
  // others.
  s->SetAlwaysOnTop(true);
  s->SetAlwaysOnTop(false);
}

void SharedApp::emitEvent(const std::string& name, const json& values) {
  if (auto s = shell()) s->EmitEvent(name, values);
}

void SharedApp::setActiveMgr(Manager mgr) {
  std::unique_lock lk(activeMu);
  activeMgr = std::move(mgr);
}

SharedApp::Manager SharedApp::getActiveMgr() const {
  Manager m;
  {
    // The inner scope releases activeMu before awg() takes the published field's own mutex, which
    // keeps activeMu the innermost lock.
    std::shared_lock lk(activeMu);
    m = activeMgr;
  }
  return m ? m : awg();
}

SharedApp::Manager SharedApp::activeMgrSnapshot() const {
  std::shared_lock lk(activeMu);
  return activeMgr;
}

std::pair<uint32_t, uint32_t> SharedApp::bypassInterfaceIndexes() const {
  auto m = getActiveMgr();
  if (!m) return {0, 0};
  const uint32_t tunnelIndex = m->TunnelInterfaceIndex();
  return {resolveBypassIfindex(tunnelIndex), tunnelIndex};
}

}  // namespace tavrio::core
