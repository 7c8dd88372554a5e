/*
 * Feeds configuration text to ParseDocument, and single rule lines to ParseRule, then checks the
 * typed result, the error text or the notices. A parse can end in three ways here: a member is
 * understood and fills a field, it is dropped with a notice while the rest of the document stands,
 * or the whole document is refused with an error that names the cause. Notices reach a test
 * through the sink of its Notices object, which has to exist before the parse and is searched
 * after it. YAML and JSON go through the same entry point.
 */
#include <gtest/gtest.h>

#include "proxycore/config/parse.h"
#include "proxycore/log_subscription.h"

namespace tavrio::proxycore::config {
namespace {

// Keeps the level beside the text, in order of arrival, so a test can pin down severity as well as
// wording.
struct Notices {
  std::vector<std::pair<int, std::string>> got;
  // The returned function holds a pointer to this object, so the Notices must stay where it is,
  // neither moved nor destroyed, while a parser can still call the sink.
  NoticeSink sink() {
    return [this](int level, const std::string& text) { got.emplace_back(level, text); };
  }
  // Both parts must match in the same notice: the level exactly, the text as a substring. A
  // warning with the right words does not satisfy a search at LevelDebug.
  bool has(int level, const std::string& fragment) const {
    for (const auto& [l, t] : got) {
      if (l == level && t.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

// The shape a provider's backend sends: one VLESS server over TLS, a select
// group, a few rules, fake-ip DNS and the TUN inbound.
constexpr const char* kProviderYAML = R"(
mixed-port: 7890
mode: rule
log-level: info
proxies:
  - name: "nl-1"
    type: vless
    server: vpn.example.net
    port: 443
    uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
    network: ws
    tls: true
    servername: cdn.example.net
    alpn: [h2, http/1.1]
    skip-cert-verify: false
    udp: true
    ws-opts:
      path: /vless
      headers:
        Host: cdn.example.net
        User-Agent: probe
proxy-groups:
  - name: PROXY
    type: select
    proxies: [AUTO, DIRECT]
  - name: AUTO
    type: url-test
    url: http://www.gstatic.com/generate_204
    interval: 300
    proxies: [nl-1]
rules:
  - DOMAIN-SUFFIX,ru,DIRECT
  - DOMAIN,Ads.Example.com,REJECT
  - DOMAIN-KEYWORD,tracker,REJECT
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - IP-CIDR6,fd00::/8,DIRECT
  - DST-PORT,25/465-587,REJECT
  - GEOIP,RU,DIRECT
  - MATCH,PROXY
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [1.1.1.1, "tls://dns.example:853"]
tun:
  enable: true
  device: tavrio-vless
  stack: system
  auto-route: true
  dns-hijack: ["any:53"]
)";

TEST(ConfigParseTest, ProviderDocumentInYAML) {
  Notices n;
  auto doc = ParseDocument(kProviderYAML, n.sink());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();

  const Proxy* p = doc->FindProxy("nl-1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, ProxyType::VLESS);
  EXPECT_EQ(p->server, "vpn.example.net");
  EXPECT_EQ(p->port, 443);
  // The first and last bytes pin the order: the 32 hex digits become 16 bytes as written. Were the
  // first group 0f1e2d3c stored little-endian, index 0 would hold 0x3c.
  EXPECT_EQ(p->uuid[0], 0x0f);
  EXPECT_EQ(p->uuid[15], 0xf0);
  EXPECT_EQ(p->network, Network::WebSocket);
  EXPECT_TRUE(p->tls);
  EXPECT_EQ(p->serverName, "cdn.example.net");
  EXPECT_EQ(p->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(p->udp);
  EXPECT_EQ(p->wsPath, "/vless");
  EXPECT_EQ(p->wsHost, "cdn.example.net");
  // The document lists two headers, but Host has moved to wsHost, which leaves User-Agent alone in
  // the list.
  ASSERT_EQ(p->wsHeaders.size(), 1u);
  EXPECT_EQ(p->wsHeaders[0].first, "User-Agent");

  // Groups stand for their first member, through nested groups.
  EXPECT_EQ(doc->FindGroup("PROXY")->resolved, "nl-1");
  // Compared by address: Resolve returns the proxy held inside the document, not a copy, so the
  // pointer is good only as long as doc is.
  EXPECT_EQ(doc->Resolve("PROXY"), p);
  // DIRECT and REJECT resolve although the proxies list declares neither.
  EXPECT_EQ(doc->Resolve("DIRECT")->type, ProxyType::Direct);
  EXPECT_EQ(doc->Resolve("REJECT")->type, ProxyType::Reject);
  // The notice names the end of the chain: PROXY lists AUTO first, yet the text says nl-1.
  EXPECT_TRUE(n.has(LevelInfo, "proxy group \"PROXY\" (select) uses its first member: \"nl-1\""));
  EXPECT_TRUE(n.has(LevelInfo, "proxy group \"AUTO\" (url-test) uses its first member: \"nl-1\""));

  // The GEOIP rule is skipped with a warning; the others keep their order.
  EXPECT_TRUE(n.has(LevelWarning, "type \"GEOIP\" is not supported; skipped"));
  // Eight rules are written and GEOIP is the seventh, so MATCH moves up from index 7 to 6 while
  // the six before it keep their places.
  ASSERT_EQ(doc->rules.size(), 7u);
  // Written as Ads.Example.com; the parser lowercases the name.
  EXPECT_EQ(doc->rules[1].domain, "ads.example.com");
  EXPECT_TRUE(doc->rules[3].noResolve);
  EXPECT_EQ(doc->rules[3].net, (std::vector<uint8_t>{192, 168, 0, 0}));
  // The length of net shows the address family: 4 bytes for the IPv4 rule above, 16 for fd00::/8.
  EXPECT_EQ(doc->rules[4].net.size(), 16u);
  // The slash in 25/465-587 separates entries and the dash makes a range, which gives two entries,
  // the second running from 465 to 587.
  ASSERT_EQ(doc->rules[5].ports.size(), 2u);
  EXPECT_EQ(doc->rules[5].ports[1].first, 465);
  EXPECT_EQ(doc->rules[5].ports[1].last, 587);
  EXPECT_EQ(doc->rules[6].type, RuleType::Match);
  // A rule keeps the name of its target as written; it takes Resolve to get from the group to a
  // proxy.
  EXPECT_EQ(doc->rules[6].target, "PROXY");

  EXPECT_TRUE(doc->dns.enable);
  EXPECT_EQ(doc->dns.mode, DNSMode::FakeIP);
  EXPECT_EQ(doc->dns.nameservers.size(), 2u);
  EXPECT_TRUE(doc->tun.enable);
  EXPECT_EQ(doc->tun.device, "tavrio-vless");
  EXPECT_EQ(doc->tun.stackName, "system");
  EXPECT_TRUE(doc->tun.autoRoute);
  EXPECT_EQ(doc->tun.dnsHijack, std::vector<std::string>{"any:53"});
  // A local listener is harmless: noted at debug level only.
  EXPECT_TRUE(n.has(LevelDebug, "mixed-port is not supported; ignored"));
}

// Covers tolerated spellings and defaults: the port is a JSON string, the UUID is in upper case,
// and network, tls and the WebSocket path are left out, so they must come back as TCP, false and
// "/".
TEST(ConfigParseTest, JSONFormWithTextPortAndPlainTCP) {
  auto doc = ParseDocument(R"({"proxies":[{"name":"a","type":"vless","server":"10.0.0.1","port":"8443",
    "uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sni":"x.example"}],
    "rules":["MATCH,a"],"tun":{"enable":true,"device":"t0","stack":"gvisor"}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Proxy* p = doc->FindProxy("a");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->network, Network::TCP);
  EXPECT_FALSE(p->tls);
  EXPECT_EQ(p->serverName, "x.example") << "sni stands in for servername";
  EXPECT_EQ(p->wsPath, "/");
}

// Each document asks for something the engine cannot do, or is malformed;
// the error must name it.
TEST(ConfigParseTest, RefusalsNameWhatWasAskedFor) {
  // The flow mapping is left open on purpose: each case that uses it adds a member or just the
  // closing brace. The part given here is valid, so what a case adds is the only thing to refuse.
  const std::string vless =
      "{name: a, type: vless, server: s, port: 443, uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  struct Case {
    std::string doc;
    std::string error;
  };
  // Some cases also fix which problem is reported when there are several. The vmess proxy has no
  // server or port, yet the error is about its type; the one with port 70000 has no uuid, yet the
  // error is about the port. The group cycle is g to h and back to g, and 90-80 fails because the
  // range runs backwards.
  const Case cases[] = {
      {"proxies: [" + vless + ", reality-opts: {public-key: abc}}]",
       "proxy \"a\": reality-opts (REALITY) is not supported"},
      {"proxies: [" + vless + ", flow: xtls-rprx-vision}]",
       "proxy \"a\": flow \"xtls-rprx-vision\" is not supported"},
      {"proxies: [" + vless + ", network: grpc}]", "network \"grpc\" is not supported"},
      {"proxies: [" + vless + ", network: h2}]", "network \"h2\" is not supported"},
      {"proxies: [" + vless + ", encryption: mlkem}]", "encryption \"mlkem\" is not supported"},
      {"proxies: [" + vless + ", packet-encoding: xudp}]", "packet-encoding \"xudp\" is not supported"},
      {"proxies: [" + vless + ", smux: {enabled: true}}]", "smux (multiplexing) is not supported"},
      {"proxies: [" + vless + ", fingerprint: ab:cd}]", "fingerprint (certificate pinning) is not supported"},
      {"proxies: [" + vless + ", network: ws, ws-opts: {max-early-data: 2048}}]", "max-early-data"},
      {"proxies: [{name: t, type: trojan, server: s, port: 1}]",
       "proxy \"t\": type \"trojan\" is not supported"},
      {"proxies: [{name: t, type: vmess}]", "type \"vmess\" is not supported"},
      {"proxies: [{name: a, type: vless, server: s, port: 70000}]", "port must be a number from 1 to 65535"},
      {"proxies: [{name: a, type: vless, server: s, port: 1, uuid: not-a-uuid}]",
       "uuid \"not-a-uuid\" is not a UUID"},
      {"proxies: [{name: a, type: vless, port: 1, uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}]",
       "server is missing"},
      {"proxies: [" + vless + "}, " + vless + "}]", "proxy name \"a\" is used twice"},
      {"proxy-groups: [{name: g, type: fallback, proxies: [DIRECT]}]", "type \"fallback\" is not supported"},
      {"proxy-groups: [{name: g, type: select, use: [provider]}]", "use is not supported"},
      {"proxy-groups: [{name: g, type: select, proxies: []}]", "proxies is empty"},
      {"proxy-groups: [{name: g, type: select, proxies: [nowhere]}]", "unknown member \"nowhere\""},
      {"proxy-groups: [{name: g, type: select, proxies: [h]}, {name: h, type: select, proxies: [g]}]",
       "cycle"},
      {"proxy-providers: {p: {type: http, url: x}}", "proxy-providers is not supported"},
      {"mode: global", "mode \"global\" is not supported"},
      {"rules: [\"MATCH,NOWHERE\"]", "rule \"MATCH,NOWHERE\": unknown target \"NOWHERE\""},
      {"rules: [\"IP-CIDR,10.0.0.0/33,DIRECT\"]", "\"10.0.0.0/33\" is not an IP prefix"},
      {"rules: [\"IP-CIDR,10.0.0.0,DIRECT\"]", "is not an IP prefix"},
      {"rules: [\"DST-PORT,90-80,DIRECT\"]", "\"90-80\" is not a port or port range"},
      {"rules: [\"DOMAIN,example.com\"]", "target is missing"},
      {"rules: [MATCH]", "target is missing"},
      {"dns: {enable: true, enhanced-mode: redir-host, nameserver: [1.1.1.1]}",
       "enhanced-mode \"redir-host\""},
      {"dns: {enable: true}", "dns: nameserver is empty"},
      {"tun: {enable: true, stack: lwip}", "tun: stack \"lwip\" is not supported"},
      {"tun: yes-please", "tun must be a mapping"},
      {"- a\n- b", "document must be a mapping"},
      {"", "invalid YAML: empty document"},
      {"{\"proxies\": [", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.doc);
    ASSERT_FALSE(doc.ok()) << c.doc;
    EXPECT_NE(doc.error().Text().find(c.error), std::string::npos) << c.doc << "\n -> " << doc.error().Text();
  }
}

TEST(ConfigParseTest, IgnoredMembersAreNamedInWarnings) {
  Notices n;
  auto doc = ParseDocument(R"(
proxies:
  - {name: a, type: vless, server: s, port: 443, uuid: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,
     client-fingerprint: chrome, some-new-option: 1}
hosts: {x.example: 10.0.0.1}
rule-providers: {r: {type: http}}
rules: ["DOMAIN,example.com,DIRECT,src"]
dns: {enable: false, fallback: [8.8.8.8]}
tun: {enable: true, strict-route: true}
)",
                           n.sink());
  // Seven unsupported items do not stop the parse. The dns section passes without a nameserver
  // because it is disabled; with enable: true that is an error.
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  for (const char* what : {"client-fingerprint is not supported", "some-new-option is not supported; ignored",
                           "hosts is not supported; ignored", "rule-providers is not supported; ignored",
                           "option \"src\" is not supported", "dns: fallback is not supported",
                           "tun: strict-route is not supported"}) {
    // The fallback warning is expected even though dns is disabled, so members of a section that
    // is switched off are still looked at.
    EXPECT_TRUE(n.has(LevelWarning, what)) << what;
  }
}

TEST(ConfigParseTest, RuleFieldsAreTrimmedAndMappedPrefixesHeldAsIPv4) {
  auto r = ParseRule(" ip-cidr6 , ::ffff:10.1.2.3/104 , DIRECT ", [](int, const std::string&) {});
  // ParseRule has three outcomes: an error, success with no value for a skipped rule, and success
  // with a rule. Both layers must be checked before the double dereference below.
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "skipped" : r.error().Text());
  EXPECT_EQ((*r)->type, RuleType::IPCIDR6);
  EXPECT_EQ((*r)->net, (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ((*r)->prefixLen, 8);
  auto suffix = ParseRule("DOMAIN-SUFFIX,.Example.COM,DIRECT", [](int, const std::string&) {});
  // The leading dot is dropped and the rest lowercased.
  EXPECT_EQ((*suffix)->domain, "example.com");
}

}  // namespace
}  // namespace tavrio::proxycore::config
