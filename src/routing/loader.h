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

// Base addresses of the two default sources (each ends in "/"). Changing them
// affects later calls of Load with an empty source list.
struct DefaultSourceBases {
  std::string rawFiles = "https://raw.githubusercontent.com/corvane/public/main/";
  std::string ipBlocks = "https://www.ipdeny.com/";
};
void SetDefaultSourceBases(DefaultSourceBases bases);
// The default sources: "<rawFiles>lumeno/amnezia/local.json" and
// "<ipBlocks>ipblocks/data/countries/ru.zone".
std::vector<std::string> DefaultSources();

// Tries the cache (keyed by the sources joined with "|"), then each source in
// order (15 s each, 8 MiB of body at most, User-Agent "corvane-bypass/1.0"),
// then the embedded snapshot. Only network results are cached. `httpClient`
// may be null (then the process-wide default transport is used). Thread-safe;
// no lock is held during network requests.
[[nodiscard]] Result<LoadResult> Load(const Context& ctx, const std::vector<std::string>& sources,
                                      const http::Client* httpClient = nullptr);

// One GET of `address`: the body (cut at 8 MiB) of a 200 answer, else
// "http <status>" or the transport's error.
[[nodiscard]] Result<std::string> fetch(const Context& ctx, const http::Client& httpClient,
                                        const std::string& address);

}  // namespace tavrio::routing
