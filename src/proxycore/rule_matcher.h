// Which outbound a connection takes: the first rule of the document that
// matches its destination, its target resolved through groups to a proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/config/document.h"

namespace tavrio::proxycore {

struct Destination {
  std::string domain;       // empty when only the address is known
  std::vector<uint8_t> ip;  // 4 or 16 bytes; empty when only the domain is known
  uint16_t port = 0;
};

// Immutable after construction; safe to use from any thread.
class RuleMatcher {
 public:
  // `doc` must come from the parser (every rule target resolves).
  explicit RuleMatcher(std::shared_ptr<const config::Document> doc);

  // Looks up a domain's address for the IP rules when the destination has
  // none. Nothing when it cannot be resolved.
  using Resolver = std::function<std::optional<std::vector<uint8_t>>(const std::string& domain)>;

  struct Decision {
    const config::Proxy* proxy = nullptr;  // never null
    const config::Rule* rule = nullptr;    // the matching rule; null when none matched (DIRECT)
  };

  // Rules are tried in order. Domain rules need a domain (compared without
  // letter case or a trailing dot); IP rules use the address, or resolve the
  // domain once through `resolve` unless the rule says no-resolve; an IPv4
  // address never matches an IPv6 prefix or the other way round. A
  // destination no rule matches goes DIRECT.
  [[nodiscard]] Decision Match(const Destination& dest, const Resolver& resolve = {}) const;

  const config::Document& Document() const { return *doc_; }

 private:
  std::shared_ptr<const config::Document> doc_;
  const config::Proxy* direct_;
};

}  // namespace tavrio::proxycore
