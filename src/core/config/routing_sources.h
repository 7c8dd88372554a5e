// The product's split-routing sources: the domestic prefix list in the
// maker's public raw-file repository and the public per-country IP-block
// list, fetched with the product's User-Agent. The base addresses are
// settings so tests and local stand-ins point them at loopback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrio::config {

inline constexpr std::string_view kRoutingUserAgent = "corvane-bypass/1.0";

// Each base ends in "/".
struct RoutingSourceBases {
  std::string rawFiles = "https://raw.githubusercontent.com/corvane/public/main/";
  std::string ipBlocks = "https://www.ipdeny.com/";
};

// "<rawFiles>lumeno/amnezia/local.json", then
// "<ipBlocks>ipblocks/data/countries/ru.zone".
std::vector<std::string> RoutingSources(const RoutingSourceBases& bases);

// Hands the sources of `bases` and the User-Agent to the routing loader
// (routing::SetLoaderSettings). The entry routine calls it once at start.
void InstallRoutingSettings(const RoutingSourceBases& bases = {});

}  // namespace tavrio::config
