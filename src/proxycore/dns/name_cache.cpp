/*
 * Maps addresses to names, with a queue of keys in insertion order to choose what to evict.
 */
#include "proxycore/dns/name_cache.h"

namespace tavrio::proxycore::dns {

void NameCache::Remember(const netcfg::IPAddr& addr, const std::string& name) {
  const std::string key = Key(addr);
  auto [it, added] = names_.insert_or_assign(key, name);
  // A renewed address keeps its age; a second queue entry would evict it early.
  if (!added) return;
  order_.push_back(key);
  while (order_.size() > capacity_) {
    names_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> NameCache::Lookup(const netcfg::IPAddr& addr) const {
  auto it = names_.find(Key(addr));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrio::proxycore::dns
