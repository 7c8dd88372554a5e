// The proxy core's configuration document as typed records. Only what the
// engine can run has a place here: the parser refuses everything else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrio::proxycore::config {

enum class ProxyType { VLESS, Direct, Reject };
enum class Network { TCP, WebSocket };

// One outbound. For Direct and Reject only `name` and `type` matter.
struct Proxy {
  std::string name;
  ProxyType type = ProxyType::Direct;
  std::string server;
  uint16_t port = 0;
  std::array<uint8_t, 16> uuid{};
  Network network = Network::TCP;
  bool tls = false;
  std::string serverName;  // SNI and the name checked in the certificate; empty: `server`
  std::vector<std::string> alpn;
  bool skipCertVerify = false;
  std::string wsPath = "/";
  std::string wsHost;  // the Host header of the upgrade; empty: the server name or `server`
  // Further upgrade headers in document order (Host is never among them).
  std::vector<std::pair<std::string, std::string>> wsHeaders;
  bool udp = false;  // whether UDP may go through this proxy
};

enum class GroupType { Select, URLTest };

// A group as written; `resolved` is the proxy it stands for now (its first
// member, followed through nested groups).
struct ProxyGroup {
  std::string name;
  GroupType type = GroupType::Select;
  std::vector<std::string> members;
  std::string resolved;
};

enum class RuleType { Match, Domain, DomainSuffix, DomainKeyword, IPCIDR, IPCIDR6, DstPort };

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

struct Rule {
  RuleType type = RuleType::Match;
  std::string domain;        // lower case, for the domain rules
  std::vector<uint8_t> net;  // network address (host bits clear), 4 or 16 bytes, for the CIDR rules
  uint8_t prefixLen = 0;
  std::vector<PortRange> ports;  // for DST-PORT
  std::string target;            // as written: a proxy, a group, DIRECT or REJECT
  bool noResolve = false;        // an IP rule that must not resolve a domain to match
};

enum class DNSMode { Normal, FakeIP };

struct DNSSettings {
  bool enable = false;
  DNSMode mode = DNSMode::Normal;
  std::vector<std::string> nameservers;  // as written ("1.1.1.1", "udp://…", "tls://…")
};

enum class TunStack { Engine };  // "gvisor" and "system" both run the one user-space stack

struct TunSettings {
  bool enable = false;
  std::string device;
  TunStack stack = TunStack::Engine;
  std::string stackName;  // as written, for logs
  bool autoRoute = false;
  std::vector<std::string> dnsHijack;  // "any:53", "tcp://any:53", …
};

struct Document {
  std::vector<Proxy> proxies;  // DIRECT and REJECT are always present, first
  std::vector<ProxyGroup> groups;
  std::vector<Rule> rules;  // in document order, unknown types left out
  DNSSettings dns;
  TunSettings tun;

  // The proxy or group named `name`, or nullptr.
  const Proxy* FindProxy(const std::string& name) const;
  const ProxyGroup* FindGroup(const std::string& name) const;
  // The proxy a target (proxy, group, DIRECT, REJECT) stands for, or nullptr.
  const Proxy* Resolve(const std::string& target) const;
};

}  // namespace tavrio::proxycore::config
