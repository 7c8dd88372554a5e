// The whole document: the top-level members, "dns", "tun", and the checks
// across sections (unique names, group members, rule targets).
#include "proxycore/config/parse.h"

#include <fmt/format.h>

#include <set>

#include "base/gofmt.h"
#include "base/json_parse.h"
#include "base/strings.h"
#include "proxycore/config/fields.h"
#include "proxycore/config/yaml_reader.h"
#include "proxycore/log_subscription.h"

namespace tavrio::proxycore::config {

namespace {

using fields::json;

// Top-level members that ask nothing of the traffic the engine carries
// (local listeners, the controller, logging, process lookup, …).
const std::set<std::string> kQuietKeys = {"port",
                                          "socks-port",
                                          "mixed-port",
                                          "redir-port",
                                          "tproxy-port",
                                          "allow-lan",
                                          "bind-address",
                                          "lan-allowed-ips",
                                          "authentication",
                                          "log-level",
                                          "ipv6",
                                          "unified-delay",
                                          "tcp-concurrent",
                                          "find-process-mode",
                                          "external-controller",
                                          "external-ui",
                                          "external-ui-url",
                                          "external-ui-name",
                                          "secret",
                                          "profile",
                                          "geodata-mode",
                                          "geodata-loader",
                                          "geo-auto-update",
                                          "geo-update-interval",
                                          "geox-url",
                                          "keep-alive-interval",
                                          "keep-alive-idle",
                                          "disable-keep-alive",
                                          "global-client-fingerprint",
                                          "global-ua",
                                          "etag-support",
                                          "experimental"};

// Top-level members whose meaning the engine cannot provide.
const std::set<std::string> kRefusedKeys = {"proxy-providers", "listeners", "tunnels", "sub-rules"};

// Members listed here draw no notice, whether parseDNS reads them or not. A member it newly reads
// must be added, or NoteUnknown would report it as ignored.
const std::set<std::string> kDNSKeys = {
    "enable", "enhanced-mode",      "nameserver", "fake-ip-range",   "listen",
    "ipv6",   "default-nameserver", "use-hosts",  "use-system-hosts"};
// The same rule holds here for parseTun: "mtu" and "auto-detect-interface" are accepted silently
// without being read.
const std::set<std::string> kTunKeys = {
    "enable", "device", "stack", "auto-route", "dns-hijack", "auto-detect-interface", "mtu"};

// Without a "dns" member the defaults of DNSSettings stand, which means disabled. The values are
// checked even when "enable" is false, so a malformed member fails the document in a disabled
// section too.
Status parseDNS(const json& root, DNSSettings& dns, const NoticeSink& notice) {
  const json* v = fields::Get(root, "dns");
  if (!v) return OK();
  if (!v->is_object()) return fields::TypeError("dns", "a mapping");
  auto wrap = [](const Error& e) { return Error::Wrap("dns", e); };
  auto enable = fields::Bool(*v, "enable", false);
  if (!enable) return wrap(enable.error());
  dns.enable = *enable;
  auto mode = fields::Text(*v, "enhanced-mode", "normal");
  if (!mode) return wrap(mode.error());
  // Compared as written, without Lower: "Fake-IP" is refused. An empty text counts as "normal".
  if (*mode == "fake-ip") {
    dns.mode = DNSMode::FakeIP;
  } else if (*mode == "normal" || mode->empty()) {
    dns.mode = DNSMode::Normal;
  } else {
    return wrap(Error(
        fmt::format("enhanced-mode {} is not supported (only fake-ip and normal)", gofmt::Quote(*mode))));
  }
  auto ns = fields::TextList(*v, "nameserver");
  if (!ns) return wrap(ns.error());
  dns.nameservers = *ns;
  // Only an enabled section needs servers; a disabled one may leave the list out.
  if (dns.enable && dns.nameservers.empty()) return wrap(Error("nameserver is empty"));
  fields::NoteUnknown(*v, kDNSKeys, "dns", notice);
  return OK();
}

// Works like parseDNS: an absent section keeps the defaults, and errors are prefixed with "tun".
Status parseTun(const json& root, TunSettings& tun, const NoticeSink& notice) {
  const json* v = fields::Get(root, "tun");
  if (!v) return OK();
  if (!v->is_object()) return fields::TypeError("tun", "a mapping");
  auto wrap = [](const Error& e) { return Error::Wrap("tun", e); };
  auto enable = fields::Bool(*v, "enable", false);
  if (!enable) return wrap(enable.error());
  tun.enable = *enable;
  auto device = fields::Text(*v, "device");
  if (!device) return wrap(device.error());
  tun.device = *device;
  auto stack = fields::Text(*v, "stack", "gvisor");
  if (!stack) return wrap(stack.error());
  // The lower-case copy is what gets compared, while the error quotes the text as written. An
  // empty text is refused here; only an absent or null member takes the "gvisor" default.
  const std::string s = fields::Lower(*stack);
  if (s != "gvisor" && s != "system" && s != "mixed") {
    return wrap(
        Error(fmt::format("stack {} is not supported (gvisor, system or mixed)", gofmt::Quote(*stack))));
  }
  // All three accepted names select the same stack. The name survives only in `stackName`, in
  // lower case, so "GVisor" is kept as "gvisor".
  tun.stack = TunStack::Engine;
  tun.stackName = s;
  auto autoRoute = fields::Bool(*v, "auto-route", false);
  if (!autoRoute) return wrap(autoRoute.error());
  tun.autoRoute = *autoRoute;
  auto hijack = fields::TextList(*v, "dns-hijack");
  if (!hijack) return wrap(hijack.error());
  tun.dnsHijack = *hijack;
  fields::NoteUnknown(*v, kTunKeys, "tun", notice);
  return OK();
}

// Follows a group to a proxy through its first members.
Result<std::string> resolveGroup(const Document& doc, const ProxyGroup& g) {
  // Names of the groups visited so far. If A starts with B and B starts with A, the walk inserts
  // A, then B, and the second A ends it with the cycle error. Only first members are followed, so
  // A: [DIRECT, B] with B: [A] is no cycle: both resolve to DIRECT.
  std::set<std::string> seen;
  const ProxyGroup* cur = &g;
  while (true) {
    if (!seen.insert(cur->name).second) {
      return Error(fmt::format("proxy group {}: groups form a cycle", gofmt::Quote(g.name)));
    }
    // front() needs a non-empty list, which ParseGroup guarantees by refusing a group without
    // members.
    const std::string& first = cur->members.front();
    if (doc.FindProxy(first)) return first;
    const ProxyGroup* next = doc.FindGroup(first);
    // The caller has checked the members of `g` itself, but not yet those of groups further down
    // the list. An unknown first member of such a nested group is therefore found here, and the
    // error names that nested group.
    if (!next)
      return Error(
          fmt::format("proxy group {}: unknown member {}", gofmt::Quote(cur->name), gofmt::Quote(first)));
    cur = next;
  }
}

// The order of the steps matters: proxies and groups fill `names`, groups are then resolved, and
// only after that can rule targets be checked against the complete set. The first error stops the
// parse.
Status parseSections(const json& root, Document& doc, const NoticeSink& notice) {
  for (auto [name, type] : {std::pair{"DIRECT", ProxyType::Direct}, std::pair{"REJECT", ProxyType::Reject}}) {
    Proxy builtIn;
    builtIn.name = name;
    builtIn.type = type;
    doc.proxies.push_back(std::move(builtIn));
  }
  // Seeding the set with the built-in names makes a document proxy or group called "DIRECT" fail
  // as used twice.
  std::set<std::string> names = {"DIRECT", "REJECT"};

  for (const auto& key : kRefusedKeys) {
    // IsSet lets an empty request through: "listeners: []" is accepted, a list with entries is
    // not.
    if (fields::IsSet(root, key.c_str())) return Error(fmt::format("{} is not supported", key));
  }
  auto mode = fields::Text(root, "mode", "rule");
  if (!mode) return mode.error();
  // Case does not matter here, so "Rule" passes too.
  if (fields::Lower(*mode) != "rule") return Error(fmt::format("mode {} is not supported (only rule)", gofmt::Quote(*mode)));

  if (const json* proxies = fields::Get(root, "proxies")) {
    if (!proxies->is_array()) return fields::TypeError("proxies", "a list");
    for (const auto& item : *proxies) {
      auto p = ParseProxy(item, notice);
      if (!p) return p.error();
      if (!names.insert(p->name).second)
        return Error(fmt::format("proxy name {} is used twice", gofmt::Quote(p->name)));
      doc.proxies.push_back(std::move(*p));
    }
  }
  if (const json* groups = fields::Get(root, "proxy-groups")) {
    if (!groups->is_array()) return fields::TypeError("proxy-groups", "a list");
    for (const auto& item : *groups) {
      auto g = ParseGroup(item, notice);
      if (!g) return g.error();
      // Proxies and groups share one set of names. That keeps a target unambiguous, since
      // Document::Resolve looks among the proxies first and would hide a group of the same name.
      if (!names.insert(g->name).second)
        return Error(fmt::format("proxy name {} is used twice", gofmt::Quote(g->name)));
      doc.groups.push_back(std::move(*g));
    }
  }
  // A second pass, after every group has been read, so that a group may list one defined below it.
  // All members must exist, although only the first is used.
  for (auto& g : doc.groups) {
    for (const auto& member : g.members) {
      if (!names.count(member)) {
        return Error(
            fmt::format("proxy group {}: unknown member {}", gofmt::Quote(g.name), gofmt::Quote(member)));
      }
    }
    auto resolved = resolveGroup(doc, g);
    if (!resolved) return resolved.error();
    g.resolved = *resolved;
    notice(LevelInfo,
           fmt::format("proxy group {} ({}) uses its first member: {}", gofmt::Quote(g.name),
                       g.type == GroupType::Select ? "select" : "url-test", gofmt::Quote(g.resolved)));
  }
  if (const json* rules = fields::Get(root, "rules")) {
    if (!rules->is_array()) return fields::TypeError("rules", "a list");
    for (const auto& item : *rules) {
      if (!item.is_string()) return fields::TypeError("rules", "a list of texts");
      auto r = ParseRule(item.get<std::string>(), notice);
      if (!r) return r.error();
      // An empty optional is a rule of an unknown type. It is dropped before the target check, so
      // its target cannot fail the document.
      if (!*r) continue;
      if (!names.count((*r)->target)) {
        return Error(fmt::format("rule {}: unknown target {}", gofmt::Quote(item.get<std::string>()),
                                 gofmt::Quote((*r)->target)));
      }
      // The first dereference opens the Result, the second the optional inside it.
      doc.rules.push_back(std::move(**r));
    }
  }
  if (auto st = parseDNS(root, doc.dns, notice); !st) return st;
  if (auto st = parseTun(root, doc.tun, notice); !st) return st;

  // Comes last, so a document refused by one of the sections gets no notices about its other
  // top-level members.
  for (auto& [key, value] : root.items()) {
    static const std::set<std::string> handled = {"proxies", "proxy-groups", "rules", "dns", "tun", "mode"};
    // A refused key can only get this far when it is unset, as the loop near the top has returned
    // for the others.
    if (handled.count(key) || kRefusedKeys.count(key) || !fields::IsSet(root, key.c_str())) continue;
    // For example, "mixed-port: 7890" gives a debug notice, while a non-empty "hosts", which is
    // not in kQuietKeys, gives a warning.
    notice(kQuietKeys.count(key) ? LevelDebug : LevelWarning,
           fmt::format("{} is not supported; ignored", key));
  }
  return OK();
}

}  // namespace

Result<Document> ParseDocument(std::string_view text, const NoticeSink& sink) {
  // Calling an empty std::function throws, so a missing sink is replaced by one that does nothing.
  // The section parsers can then call `notice` without testing it.
  NoticeSink notice = sink ? sink : [](int, const std::string&) {};
  std::string_view trimmed = strings::TrimSpace(text);
  // The YAML reader gets the untrimmed text because indentation carries meaning: cutting the
  // blanks before the first line would put it out of line with the rest. The emptiness test must
  // precede front().
  Result<json> root = !trimmed.empty() && trimmed.front() == '{' ? ParseJSON(trimmed) : ReadYAML(text);
  if (!root) return root.error();
  if (root->is_null()) return Error("document is empty");
  if (!root->is_object()) return Error("document must be a mapping");
  // Filled locally and returned only on success, so a caller never sees a half-read document.
  Document doc;
  if (auto st = parseSections(*root, doc, notice); !st) return st.error();
  return doc;
}

}  // namespace tavrio::proxycore::config
