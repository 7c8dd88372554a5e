/*
 * Checks that rules are tried in document order and that the first one to fit a destination
 * decides the proxy. Each test parses a YAML text into a shared document, builds a matcher on it
 * and compares the proxy chosen and the rule reported. A destination known only by name needs an
 * address for the IP rules, which the tests supply through a resolver callback with a fixed
 * answer.
 */
#include "proxycore/rule_matcher.h"

#include <gtest/gtest.h>

#include "conf/ipcidr.h"
#include "proxycore/config/parse.h"

namespace tavrio::proxycore {
namespace {

std::shared_ptr<const config::Document> parse(const std::string& text) {
  // A parse failure throws because gtest's ASSERT macros work only in functions returning void;
  // the parser's text then shows in the test failure.
  auto doc = config::ParseDocument(text);
  if (!doc) throw std::runtime_error(doc.error().Text());
  return std::make_shared<const config::Document>(std::move(*doc));
}

// The tests expect rule indexes counted from 0 at the first DOMAIN line to 7 at MATCH, so
// inserting or moving a rule shifts them. MATCH names the group PROXY, but the expected result is
// its member vpn.
constexpr const char* kDoc = R"(
proxies:
  - {name: vpn, type: vless, server: s, port: 443, uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}
proxy-groups:
  - {name: PROXY, type: select, proxies: [vpn, DIRECT]}
rules:
  - DOMAIN,exact.example,REJECT
  - DOMAIN-SUFFIX,example.org,DIRECT
  - DOMAIN-KEYWORD,ads,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,192.168.1.0/24,REJECT
  - IP-CIDR6,fd00::/8,DIRECT
  - DST-PORT,25/6000-6010,REJECT
  - MATCH,PROXY
)";

std::vector<uint8_t> ip(const char* s) { return *conf::ParseIP(s); }

TEST(RuleMatcherTest, FirstMatchingRuleDecides) {
  RuleMatcher m(parse(kDoc));
  // Resolves every domain to 192.168.1.7 (inside the REJECT prefix).
  int lookups = 0;
  RuleMatcher::Resolver resolver = [&](const std::string&) {
    ++lookups;
    return std::optional<std::vector<uint8_t>>(ip("192.168.1.7"));
  };
  struct Case {
    Destination dest;
    const char* proxy;
    int ruleIndex;  // -1: no rule matched
  };
  const Case cases[] = {
      {{"exact.example", {}, 443}, "REJECT", 0},
      {{"Exact.Example.", {}, 443}, "REJECT", 0},
      {{"sub.exact.example", ip("8.8.8.8"), 443}, "vpn", 7},  // DOMAIN is exact only
      {{"example.org", {}, 443}, "DIRECT", 1},
      {{"www.example.org", {}, 443}, "DIRECT", 1},
      {{"badexample.org", ip("8.8.8.8"), 443}, "vpn", 7},  // a suffix matches at a dot only
      {{"myads.net", {}, 80}, "REJECT", 2},
      {{"", ip("10.1.2.3"), 80}, "DIRECT", 3},
      {{"", ip("::ffff:10.1.2.3"), 80}, "DIRECT", 3},  // mapped IPv4 counts as IPv4
      {{"", ip("192.168.1.200"), 80}, "REJECT", 4},
      {{"", ip("192.168.2.1"), 80}, "vpn", 7},
      {{"", ip("fd12::1"), 80}, "DIRECT", 5},
      {{"", ip("fe80::1"), 25}, "REJECT", 6},
      {{"", ip("1.1.1.1"), 6005}, "REJECT", 6},
      {{"", ip("1.1.1.1"), 6011}, "vpn", 7},
  };
  for (const auto& c : cases) {
    auto d = m.Match(c.dest, resolver);
    ASSERT_NE(d.proxy, nullptr);
    EXPECT_EQ(d.proxy->name, c.proxy) << c.dest.domain << " " << c.dest.port;
    // The decision points into the matcher's own rules vector, so subtracting its start gives the
    // index.
    EXPECT_EQ(d.rule ? static_cast<int>(d.rule - m.Document().rules.data()) : -1, c.ruleIndex)
        << c.dest.domain;
  }
}

TEST(RuleMatcherTest, DomainsResolveOnceForIPRulesUnlessNoResolve) {
  RuleMatcher m(parse(kDoc));
  int lookups = 0;
  auto to = [&](const char* addr) {
    // addr is copied because the resolver outlives the call to this lambda; lookups is shared by
    // reference.
    return RuleMatcher::Resolver([&lookups, addr](const std::string&) {
      ++lookups;
      return std::optional<std::vector<uint8_t>>(ip(addr));
    });
  };
  // 10.0.0.0/8 is no-resolve, so a domain resolving there still goes on to
  // the next rules; 192.168.1.0/24 resolves (once) and rejects.
  EXPECT_EQ(m.Match({"intranet.test", {}, 443}, to("10.0.0.5")).proxy->name, "vpn");
  EXPECT_EQ(lookups, 1);
  lookups = 0;
  EXPECT_EQ(m.Match({"router.test", {}, 443}, to("192.168.1.1")).proxy->name, "REJECT");
  EXPECT_EQ(lookups, 1);
  // Without a resolver a domain never matches an IP rule.
  EXPECT_EQ(m.Match({"router.test", {}, 443}).proxy->name, "vpn");
}

// Without a MATCH line the rules can run out; the decision still carries a proxy, and only the
// null rule tells the two cases apart.
TEST(RuleMatcherTest, NoMatchingRuleGoesDirect) {
  RuleMatcher m(parse("rules: [\"DOMAIN,only.example,REJECT\"]"));
  auto d = m.Match({"other.example", {}, 443});
  EXPECT_EQ(d.proxy->name, "DIRECT");
  EXPECT_EQ(d.rule, nullptr);
}

}  // namespace
}  // namespace tavrio::proxycore
