// Obtaining the domestic prefix list: process cache, network sources in
// order, or the embedded snapshot. Never fails while the snapshot parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "routing/prefix.h"

namespace tavrio::routing {

// Where a LoadResult came from: "cache", "network" or "bundled".
using Source = std::string;
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceNetwork = "network";
inline constexpr std::string_view kSourceBundled = "bundled";

struct LoadResult {
  std::vector<Prefix> Prefixes;  // host bits cleared, source order, duplicates kept
  ::tavrio::routing::Source Source;
};

// What the loader takes from the application: the sources Load uses when
// its caller passes none (in order), and the User-Agent of every fetch. The
// library holds no addresses of its own: until the application sets them, an
// empty source list goes straight to the embedded snapshot, and with an empty
// User-Agent requests carry none. Thread-safe; later calls of Load
// see the new values.
struct LoaderSettings {
  std::vector<std::string> defaultSources;
  std::string userAgent;
};
void SetLoaderSettings(LoaderSettings settings);
LoaderSettings CurrentLoaderSettings();

// Tries the cache (keyed by the sources joined with "|"), then each source in
// order (15 s each, 8 MiB of body at most, the settings' User-Agent), then
// the embedded snapshot. An empty `sources` means the settings' defaults. Only network results are cached.
// `httpClient` may be null (then the process-wide default transport is used). Thread-safe; no lock is held
// during network requests.
[[nodiscard]] Result<LoadResult> Load(const Context& ctx, const std::vector<std::string>& sources,
                                      const http::Client* httpClient = nullptr);

// One GET of `address` with the settings' User-Agent: the body (cut at
// 8 MiB) of a 200 answer, else "http <status>" or the transport's error.
[[nodiscard]] Result<std::string> fetch(const Context& ctx, const http::Client& httpClient,
                                        const std::string& address);

}  // namespace tavrio::routing
