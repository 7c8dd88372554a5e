/*
 * Gets a prefix list from the first place that yields one: the cache, the network sources, then
 * the embedded snapshot. Load walks through these in turn, using fetch for each download and
 * ParsePrefixList for each text. Settings and cache are shared by the whole process, each behind
 * its own mutex.
 */
#include "routing/loader.h"

#include <map>
#include <mutex>

#include "routing/prefix_list.h"
#include "routing/snapshot.h"

namespace tavrio::routing {
namespace {

constexpr size_t kMaxBody = 8u << 20;
constexpr std::chrono::seconds kPerSource{15};

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}
LoaderSettings& settings() {
  static LoaderSettings s;
  return s;
}

// The process-wide cache: grows only, lives for the process.
struct cache {
  std::mutex mu;
  std::map<std::string, std::vector<Prefix>> entries;
};
cache& prefixCache() {
  static cache c;
  return c;
}

// Order is part of the key: the same sources in another order make a separate cache entry.
std::string joinSources(const std::vector<std::string>& sources) {
  std::string key;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) key += '|';
    key += sources[i];
  }
  return key;
}

}  // namespace

void SetLoaderSettings(LoaderSettings s) {
  std::lock_guard lock(settingsMu());
  settings() = std::move(s);
}

LoaderSettings CurrentLoaderSettings() {
  std::lock_guard lock(settingsMu());
  return settings();
}

Result<std::string> fetch(const Context& ctx, const http::Client& httpClient, const std::string& address) {
  std::string body;
  http::Request req;
  req.url = address;
  if (auto agent = CurrentLoaderSettings().userAgent; !agent.empty()) req.headers = {{"User-Agent", agent}};
  req.timeout = kPerSource;
  // Bytes beyond the cap are dropped rather than failing the source.
  req.bodySink = [&body](std::string_view chunk) -> Status {
    // With 8388600 bytes held, only 8 more of a chunk are kept. Returning OK afterwards lets the
    // request finish normally.
    if (body.size() < kMaxBody) body.append(chunk.substr(0, kMaxBody - body.size()));
    return OK();
  };
  auto resp = httpClient.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(fmt::format("http {}", resp->status));
  return body;
}

Result<LoadResult> Load(const Context& ctx, const std::vector<std::string>& sources,
                        const http::Client* httpClient) {
  const std::vector<std::string> used = sources.empty() ? CurrentLoaderSettings().defaultSources : sources;
  const std::string key = joinSources(used);
  {
    // The lock ends with this block, before any request. Two calls with the same key may therefore
    // both download, and the later one replaces the entry.
    std::lock_guard lock(prefixCache().mu);
    auto it = prefixCache().entries.find(key);
    if (it != prefixCache().entries.end()) return LoadResult{it->second, Source(kSourceCache)};
  }

  const http::Client builtIn;
  const http::Client& client = httpClient ? *httpClient : builtIn;
  for (const auto& address : used) {
    auto body = fetch(ctx, client, address);
    // The error of a failed source is not passed on; the next source is tried.
    if (!body) continue;
    auto prefixes = ParsePrefixList(*body);
    // An empty list counts as a failure too, so it never enters the cache.
    if (!prefixes || prefixes->empty()) continue;
    {
      std::lock_guard lock(prefixCache().mu);
      prefixCache().entries[key] = *prefixes;
    }
    // The cache took its copy above, so the list can be moved out here.
    return LoadResult{std::move(*prefixes), Source(kSourceNetwork)};
  }

  // This result is not cached, so the next call tries the network again.
  auto bundled = ParsePrefixList(EmbeddedSnapshot());
  if (!bundled) return Error::Wrap("bundled snapshot parse", bundled.error());
  if (bundled->empty()) return Error("no sources reachable and bundled snapshot is empty");
  return LoadResult{std::move(*bundled), Source(kSourceBundled)};
}

}  // namespace tavrio::routing
