/*
 * Joins bases and fixed paths without adding a slash, then hands the addresses, domestic list
 * first, with the User-Agent to the routing loader.
 */
#include "core/config/routing_sources.h"

#include "routing/loader.h"

namespace tavrio::config {

std::vector<std::string> RoutingSources(const RoutingSourceBases& bases) {
  return {bases.rawFiles + "lumeno/amnezia/local.json", bases.ipBlocks + "ipblocks/data/countries/ru.zone"};
}

void InstallRoutingSettings(const RoutingSourceBases& bases) {
  routing::SetLoaderSettings(routing::LoaderSettings{RoutingSources(bases), std::string(kRoutingUserAgent)});
}

}  // namespace tavrio::config
