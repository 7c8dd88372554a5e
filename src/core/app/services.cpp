// Start-up steps that build the services of other folders: storage, the
// application configuration, the backend clients, the tunnel managers, the
// tunnel-bypassing HTTP client and the configuration watcher. Each answers
// "none" until its service is wired in here; the methods that need a missing
// service then fail with their "... is not initialized" texts.
#include "base/log.h"
#include "core/app/shared_app.h"

namespace tavrio::core {

std::shared_ptr<storage::Storage> SharedApp::newStorage(const std::string&) { return nullptr; }

std::shared_ptr<const config::AppConfig> SharedApp::loadAppConfig() { return nullptr; }

void SharedApp::logConfig() const { log::Logf("[config] Connections=[] AWGRelativePath="); }

std::shared_ptr<api::Client> SharedApp::newAPIClient(const std::string&, std::shared_ptr<http::Client>, int) const {
  return nullptr;
}

std::pair<SharedApp::Manager, SharedApp::Manager> SharedApp::buildTunnelManagers(const std::string&) {
  return {nullptr, nullptr};
}

std::shared_ptr<http::Client> SharedApp::newBypassHTTPClient() { return nullptr; }

uint32_t SharedApp::resolveBypassIfindex(uint32_t) const { return 0; }

void SharedApp::startWatcher() {}

bool SharedApp::configHasVPNType(const std::string&) const { return false; }

void SharedApp::applyAPIBaseURL(const std::string&) {
  // Both clients take the address through their SetBaseURL once they exist;
  // without clients there is nothing to change.
}

}  // namespace tavrio::core
