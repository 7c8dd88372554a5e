/*
 * Picks a proxy for a connection by testing its destination against the rules one after another
 * and stopping at the first hit. Domain and address are brought to one form before the loop, so
 * the tests inside it are plain byte comparisons. An address looked up for one rule stays in a
 * local variable and serves the rules after it.
 */
#include "proxycore/rule_matcher.h"

#include <algorithm>
#include <cassert>

namespace tavrio::proxycore {

namespace {

using config::Rule;
using config::RuleType;

// Only `ip` is masked, so `r.net` must already have its host bits cleared. With a prefix of 12 the
// first byte is compared whole and the second under mask 0xf0. An empty address fails the size
// check.
bool inPrefix(const std::vector<uint8_t>& ip, const Rule& r) {
  if (ip.size() != r.net.size()) return false;
  size_t bits = r.prefixLen;
  for (size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != r.net[i]) return false;
  }
  return true;
}

// IPv4-mapped IPv6 addresses count as IPv4.
std::vector<uint8_t> canonical(const std::vector<uint8_t>& ip) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) return {ip.begin() + 12, ip.end()};
  return ip;
}

std::string canonicalDomain(std::string d) {
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

}  // namespace

RuleMatcher::RuleMatcher(std::shared_ptr<const config::Document> doc) : doc_(std::move(doc)) {
  direct_ = doc_->FindProxy("DIRECT");
  assert(direct_);
}

RuleMatcher::Decision RuleMatcher::Match(const Destination& dest, const Resolver& resolve) const {
  const std::string domain = canonicalDomain(dest.domain);
  std::vector<uint8_t> ip = canonical(dest.ip);
  bool resolved = !ip.empty();
  for (const auto& r : doc_->rules) {
    bool hit = false;
    switch (r.type) {
      case RuleType::Match:
        hit = true;
        break;
      case RuleType::Domain:
        hit = domain == r.domain;
        break;
      case RuleType::DomainSuffix:
        // The byte before the suffix must be a dot: with example.com, a.example.com matches and
        // badexample.com does not.
        hit = domain == r.domain || (domain.size() > r.domain.size() && domain.ends_with(r.domain) &&
                                     domain[domain.size() - r.domain.size() - 1] == '.');
        break;
      case RuleType::DomainKeyword:
        hit = !domain.empty() && domain.find(r.domain) != std::string::npos;
        break;
      case RuleType::IPCIDR:
      case RuleType::IPCIDR6:
        if (ip.empty() && !resolved && !r.noResolve && !domain.empty() && resolve) {
          // Set before the call so that a failed lookup is not repeated for the next IP rule.
          resolved = true;
          if (auto addr = resolve(domain)) ip = canonical(*addr);
        }
        hit = inPrefix(ip, r);
        break;
      case RuleType::DstPort:
        hit = std::any_of(r.ports.begin(), r.ports.end(), [&](const config::PortRange& p) {
          return dest.port >= p.first && dest.port <= p.last;
        });
        break;
    }
    if (hit) return Decision{doc_->Resolve(r.target), &r};
  }
  return Decision{direct_, nullptr};
}

}  // namespace tavrio::proxycore
