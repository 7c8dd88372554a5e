/*
 * Finds proxies and groups by exact, case-sensitive name in a linear scan and maps a rule's target
 * to its proxy.
 */
#include "proxycore/config/document.h"

namespace tavrio::proxycore::config {

const Proxy* Document::FindProxy(const std::string& name) const {
  for (const auto& p : proxies) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ProxyGroup* Document::FindGroup(const std::string& name) const {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

const Proxy* Document::Resolve(const std::string& target) const {
  if (const Proxy* p = FindProxy(target)) return p;
  // One lookup is enough: the parser has already followed nested groups into `resolved`.
  if (const ProxyGroup* g = FindGroup(target)) return FindProxy(g->resolved);
  return nullptr;
}

}  // namespace tavrio::proxycore::config
