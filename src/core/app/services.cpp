// Start-up steps that build the services of other folders: storage, the
// application configuration, the backend clients, the tunnel managers, the
// tunnel-bypassing HTTP client. Tests override them to put doubles in.
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "awg/bypass.h"
#include "awg/manager.h"
#include "base/log.h"
#include "core/api/client.h"
#include "core/app/shared_app.h"
#include "core/bypass/bypass_client.h"
#include "core/config/loader.h"
#include "core/logger/logger.h"
#include "core/storage/file_storage.h"
#include "core/version/version.h"
#include "vless/manager.h"

namespace tavrio::core {

namespace {

// The field-name-and-value form of the connection list, as the start-up log shows it.
std::string connectionsText(const std::vector<config::Connection>& conns) {
  std::string out = "[";
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    std::string titles = "map[";
    if (c.LocalizedTitle) {
      bool first = true;
      for (const auto& [lang, text] : *c.LocalizedTitle) {
        titles.append(first ? "" : " ").append(lang).append(":").append(text);
        first = false;
      }
    }
    titles += "]";
    if (i) out += " ";
    out += "{Title:" + c.Title + " LocalizedTitle:" + titles + " RelativePath:" + c.RelativePath +
           " RelativePathVLESS:" + c.RelativePathVLESS + " KeyType:" + c.KeyType + " VPNType:" + c.VPNType +
           " IsLocalRoutingAvailable:" + (c.IsLocalRoutingAvailable ? "true" : "false") +
           " LocalRoutingLink:" + (c.LocalRoutingLink ? *c.LocalRoutingLink : "<nil>") + "}";
  }
  return out + "]";
}

}  // namespace

std::shared_ptr<storage::Storage> SharedApp::newStorage(const std::string& productName) {
  auto s = storage::FileStorage::NewFileStorage(productName);
  if (!s.ok()) return nullptr;
  return *s;
}

std::shared_ptr<const config::AppConfig> SharedApp::loadAppConfig(const std::string& productName) {
  return std::make_shared<const config::AppConfig>(config::LoadAppConfig(Context::Background(), productName));
}

const config::AppConfig& SharedApp::cfg() const {
  static const config::AppConfig empty;
  return appConfig ? *appConfig : empty;
}

void SharedApp::initFileLog() { (void)logger::Init(); }

void SharedApp::logConfig() const {
  log::Logf("[config] Connections={} AWGRelativePath={}", connectionsText(cfg().Connections), cfg().AWGRelativePath());
}

std::shared_ptr<api::Client> SharedApp::newAPIClient(const std::string& deviceID,
                                                     const std::shared_ptr<http::Client>& httpClient,
                                                     int timeoutSeconds) const {
  std::shared_ptr<const api::HTTPClient> own;
  if (httpClient) {
    // A given client (the tunnel-bypassing one) keeps its own 30-second
    // limit per request; the time-out argument is then not used.
    own = std::make_shared<const api::HTTPClient>(api::HTTPClient{*httpClient, std::chrono::seconds(30)});
  }
  return api::Client::NewClient(cfg().APIBaseURL, productName + "-desktop/" + version::AppVersion(), deviceID, "2.1",
                                std::chrono::seconds(timeoutSeconds), cfg().AWGRelativePath(), std::move(own));
}

// The VLESS manager runs over the process's own proxy core, which checks
// the document and, until its engine carries traffic, refuses to start with
// an error saying so.
std::pair<SharedApp::Manager, SharedApp::Manager> SharedApp::buildTunnelManagers(const std::string& productName) {
  return {awg::NewManager(productName), vless::NewManager(productName)};
}

std::shared_ptr<http::Client> SharedApp::newBypassHTTPClient() {
  bypass::Options opts;
  // Comma-separated IPv4 resolver addresses replacing the public ones (for
  // test networks without them).
  if (const char* env = std::getenv("TAVRIO_BYPASS_RESOLVERS"); env && *env) {
    opts.resolver.servers.clear();
    std::stringstream in(env);
    for (std::string item; std::getline(in, item, ',');) {
      if (!item.empty()) opts.resolver.servers.push_back(item);
    }
  }
  return bypass::newBypassHTTPClient([this] { return bypassInterfaceIndexes(); }, opts);
}

uint32_t SharedApp::resolveBypassIfindex(uint32_t tunnelIfindex) const {
  return awg::ResolveBypassIfindex(tunnelIfindex);
}

bool SharedApp::configHasVPNType(const std::string& kind) const { return cfg().HasVPNType(kind); }

void SharedApp::applyAPIBaseURL(const std::string& url) {
  // Held in memory only: the next start uses the configuration's address.
  if (auto c = apiClient()) c->SetBaseURL(url);
  if (auto c = bypassClient()) c->SetBaseURL(url);
}

}  // namespace tavrio::core
