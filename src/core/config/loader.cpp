/*
 * Decides which configuration a product starts with. LoadAppConfig asks buildSources for the
 * mirror addresses and a fallback record, puts an override address in front if there is one, and
 * takes the first source whose body decodes. The fallback serves twice: it fills a missing update
 * block in a fetched record, and it is returned whole when each source has failed. It is prepared
 * before the first request, so it needs no network.
 */
#include "core/config/loader.h"

#include <cctype>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "core/config/fetch.h"
#include "core/config/mirrors.h"

namespace tavrio::config {
namespace {

std::map<std::string, AppConfig> makeDefaults() {
  const std::string dl = CurrentMirrors().downloadBase;
  std::map<std::string, AppConfig> t;

  AppConfig tavrio;
  tavrio.ProductName = "tavrio";
  tavrio.SupportEmail = "support@tavrio.app";
  tavrio.UpdateInfo.AvailableVersion = "1.0.0.0";
  tavrio.UpdateInfo.DownloadURL = dl + "tavrio/tavrio-1.0.0.0.zip";
  t["tavrio"] = tavrio;

  AppConfig ostrelo;
  ostrelo.ProductName = "ostrelo";
  ostrelo.APIBaseURL = "https://api.ostrelo.app";
  ostrelo.SupportLink = "https://t.me/ostrelo_support_bot";
  ostrelo.SupportEmail = "support@ostrelo.app";
  ostrelo.SupportChatURL = "https://ostrelo.app/support";
  ostrelo.TelegramChannelLink = "https://t.me/ostrelo";
  Connection oc;
  oc.Title = "Ostrelo";
  oc.RelativePath = kDefaultAWGPath;
  oc.KeyType = "ostrelo";
  ostrelo.Connections.push_back(oc);
  t["ostrelo"] = ostrelo;

  AppConfig kavund;
  kavund.ProductName = "kavund";
  kavund.APIBaseURL = "https://api.kavund.app";
  kavund.SupportLink = "https://t.me/kavund_support_bot";
  kavund.SupportEmail = "support@kavund.app";
  kavund.UpdateInfo.AvailableVersion = "1.0.0.3";
  kavund.UpdateInfo.DownloadURL = dl + "kavund/kavund-1.0.0.3.zip";
  Connection kc;
  kc.Title = "Kavund";
  kc.LocalizedTitle = LocalizedText{{"en", "Kavund"}, {"tr", "Kavund"}};
  kc.RelativePath = kDefaultAWGPath;
  kc.KeyType = "kavund";
  kavund.Connections.push_back(kc);
  t["kavund"] = kavund;
  return t;
}

}  // namespace

const std::map<std::string, AppConfig>& BuiltinDefaults() {
  // Built on the first call and then kept, so a SetMirrors() made later does not change the
  // download addresses in the table; it has to come first.
  static const std::map<std::string, AppConfig> table = makeDefaults();
  return table;
}

std::pair<std::vector<std::string>, AppConfig> buildSources(const std::string& productName) {
  std::vector<std::string> sources = MirrorAddresses(productName, "config.json");

  AppConfig row;
  if (auto it = BuiltinDefaults().find(productName); it != BuiltinDefaults().end()) row = it->second;
  row.ProductName = productName;
  // The "tavrio" row and a product without a row end up here and get a record reduced to the name,
  // one connection and the update block; "kavund" has both and is returned as its row, with
  // RawJSON empty.
  if (row.Connections.empty() && row.APIBaseURL.empty()) {
    AppConfig minimal;
    minimal.ProductName = productName;
    Connection c;
    c.RelativePath = kDefaultAWGPath;
    minimal.Connections.push_back(c);
    // RawJSON is taken before the update block is copied in, so it shows an
    // empty "update_info".
    minimal.RawJSON = models::Marshal(minimal.ToJSON());
    minimal.UpdateInfo = row.UpdateInfo;
    return {sources, minimal};
  }
  return {sources, row};
}

Result<AppConfig> fetchFromSource(const Context& ctx, const std::string& address) {
  auto body = FetchDocument(ctx, address);
  if (!body.ok()) return body.error();
  auto cfg = models::Decode<AppConfig>(*body);
  if (!cfg.ok()) return cfg.error();
  // The move comes last because Decode still has to read the body.
  cfg->RawJSON = std::move(*body);
  return cfg;
}

AppConfig LoadAppConfig(const Context& ctx, const std::string& productName) {
  auto [sources, def] = buildSources(productName);
  const char* overrideEnv = std::getenv("AWG_CONFIG_URL");
  const std::string override_(strings::TrimSpace(overrideEnv ? overrideEnv : ""));
  if (!override_.empty()) {
    log::Logf("[config] {} override active: {}", "AWG_CONFIG_URL", override_);
    sources.insert(sources.begin(), override_);
  }
  for (const auto& src : sources) {
    auto cfg = fetchFromSource(ctx, src);
    if (!cfg.ok()) continue;
    log::Logf("[config] loaded from {}", src);
    // The update block is replaced as a whole, not field by field: a document with an
    // "available_version" but no "download_url" loses that version to the default's.
    if (cfg->UpdateInfo.DownloadURL.empty()) cfg->UpdateInfo = def.UpdateInfo;
    if (cfg->ProductName.empty()) cfg->ProductName = productName;
    return std::move(cfg).value();
  }
  return def;
}

}  // namespace tavrio::config
