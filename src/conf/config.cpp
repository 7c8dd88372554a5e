#include "conf/config.h"

#include <unordered_set>

namespace tavrio::conf {
namespace {

template <typename T, typename KeyOf>
void keepFirst(std::vector<T>& list, KeyOf keyOf) {
  std::unordered_set<std::string> seen;
  std::vector<T> kept;
  kept.reserve(list.size());
  for (auto& item : list) {
    // The key is computed before the item is moved; insert yields false for a text already seen.
    if (seen.insert(keyOf(item)).second) kept.push_back(std::move(item));
  }
  list = std::move(kept);
}

}  // namespace

void Config::DeduplicateNetworkEntries() {
  auto cidrText = [](const IPCidr& c) { return c.String(); };
  keepFirst(Interface.Addresses, cidrText);
  keepFirst(Interface.DNS, [](const std::vector<uint8_t>& ip) { return IPString(ip); });
  for (auto& p : Peers) keepFirst(p.AllowedIPs, cidrText);
}

}  // namespace tavrio::conf
