// "proxies" entries.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "proxycore/config/fields.h"
#include "proxycore/config/parse.h"
#include "proxycore/log_subscription.h"

namespace tavrio::proxycore::config {

namespace {

using fields::json;

// Reads a UUID in its 8-4-4-4-12 hexadecimal form.
bool parseUUID(const std::string& s, std::array<uint8_t, 16>& out) {
  // 32 hexadecimal digits and 4 hyphens.
  if (s.size() != 36) return false;
  size_t j = 0;
  // Each turn consumes one hyphen or one pair of digits. Every group has an even number of digits,
  // so pairs end exactly at positions 8, 13, 18 and 23 and never straddle a hyphen.
  for (size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i]);
    int lo = i + 1 < s.size() ? hex(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    // "a3" gives 10 << 4 | 3 = 163. On a later failure `out` stays partly written; the caller then
    // gives up the whole proxy.
    out[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return j == 16;
}

// Members that change nothing the engine does (or that it does anyway).
const std::set<std::string> kQuietProxyKeys = {"name",
                                               "type",
                                               "server",
                                               "port",
                                               "uuid",
                                               "network",
                                               "tls",
                                               "servername",
                                               "sni",
                                               "alpn",
                                               "skip-cert-verify",
                                               "ws-opts",
                                               "udp",
                                               "tfo",
                                               "mptcp",
                                               "ip-version",
                                               "encryption",
                                               "flow",
                                               "reality-opts",
                                               "packet-encoding",
                                               "smux",
                                               "dialer-proxy",
                                               "fingerprint",
                                               "client-fingerprint",
                                               "packet-addr",
                                               "xudp"};

// Reads the WebSocket options into `p`. Without "ws-opts" the defaults stand, with "/" as the
// path.
Status parseWSOpts(const json& obj, Proxy& p) {
  const json* ws = fields::Get(obj, "ws-opts");
  if (!ws) return OK();
  if (!ws->is_object()) return fields::TypeError("ws-opts", "a mapping");
  auto path = fields::Text(*ws, "path", "/");
  if (!path) return Error::Wrap("ws-opts", path.error());
  // The path always ends up starting with a slash: "" becomes "/" and "ray" becomes "/ray". The
  // empty case has to be replaced first, because front() on an empty string is undefined.
  p.wsPath = path->empty() ? "/" : *path;
  if (p.wsPath.front() != '/') p.wsPath.insert(p.wsPath.begin(), '/');
  if (const json* h = fields::Get(*ws, "headers")) {
    if (!h->is_object()) return Error("ws-opts: headers must be a mapping");
    for (auto& [k, v] : h->items()) {
      if (!v.is_string()) return Error(fmt::format("ws-opts: header {} must be a text", gofmt::Quote(k)));
      const auto& value = v.get_ref<const std::string&>();
      auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
      // A line break in a name or value would end the header line early and start another one in
      // the upgrade request, and a colon in a name would move the point where name and value are
      // split.
      if (k.empty() || bad(k) || bad(value) || k.find(':') != std::string::npos) {
        return Error(fmt::format("ws-opts: header {} is malformed", gofmt::Quote(k)));
      }
      // Host is matched in any letter case and kept apart, which upholds the rule that `wsHeaders`
      // never contains it. Should the mapping hold both "Host" and "host", the one visited last
      // wins.
      if (fields::Lower(k) == "host") {
        p.wsHost = value;
      } else {
        p.wsHeaders.emplace_back(k, value);
      }
    }
  }
  auto early = fields::Int(*ws, "max-early-data", 0, 0, INT32_MAX);
  if (!early) return Error::Wrap("ws-opts", early.error());
  // An explicit 0 asks for no early data and is accepted like an absent member.
  if (*early > 0) return Error("ws-opts: max-early-data (early data in the upgrade) is not supported");
  auto upgrade = fields::Bool(*ws, "v2ray-http-upgrade", false);
  if (!upgrade) return Error::Wrap("ws-opts", upgrade.error());
  if (*upgrade) return Error("ws-opts: v2ray-http-upgrade is not supported");
  return OK();
}

// Fills `p`, whose name must already be set because the notices quote it. The errors leave the
// name out, since ParseProxy adds it when it wraps them.
Status parseVLESS(const json& obj, Proxy& p, const NoticeSink& notice) {
  auto server = fields::Text(obj, "server");
  if (!server) return server.error();
  if (server->empty()) return Error("server is missing");
  p.server = *server;
  // The default 0 lies outside the range on purpose: an absent port comes back as 0 and is
  // reported as missing, while a written "port: 0" fails the range check inside Int. The upper
  // bound makes the cast to uint16_t lossless.
  auto port = fields::Int(obj, "port", 0, 1, 65535);
  if (!port) return port.error();
  if (*port == 0) return Error("port is missing");
  p.port = static_cast<uint16_t>(*port);
  auto uuid = fields::Text(obj, "uuid");
  if (!uuid) return uuid.error();
  // An absent uuid reads as an empty text and is refused here as well.
  if (!parseUUID(*uuid, p.uuid)) return Error(fmt::format("uuid {} is not a UUID", gofmt::Quote(*uuid)));

  auto network = fields::Text(obj, "network", "tcp");
  if (!network) return network.error();
  // Compared as written, so "WS" is refused; an empty text means tcp.
  if (*network == "tcp" || network->empty()) {
    p.network = Network::TCP;
  } else if (*network == "ws") {
    p.network = Network::WebSocket;
  } else {
    return Error(fmt::format("network {} is not supported (only tcp and ws)", gofmt::Quote(*network)));
  }

  // What would change the wire format or the security checks is refused.
  auto flow = fields::Text(obj, "flow");
  if (!flow) return flow.error();
  if (!flow->empty()) return Error(fmt::format("flow {} is not supported", gofmt::Quote(*flow)));
  if (fields::IsSet(obj, "reality-opts")) return Error("reality-opts (REALITY) is not supported");
  auto enc = fields::Text(obj, "encryption");
  if (!enc) return enc.error();
  // Absent, empty and "none" all mean no extra encryption layer.
  if (!enc->empty() && *enc != "none") {
    return Error(fmt::format("encryption {} is not supported", gofmt::Quote(*enc)));
  }
  auto packet = fields::Text(obj, "packet-encoding");
  if (!packet) return packet.error();
  if (!packet->empty() && *packet != "none") {
    return Error(fmt::format("packet-encoding {} is not supported", gofmt::Quote(*packet)));
  }
  for (const char* key : {"xudp", "packet-addr"}) {
    // Read with Bool rather than IsSet, so that a quoted "false" means off; IsSet would take any
    // non-empty text as set.
    auto on = fields::Bool(obj, key, false);
    if (!on) return on.error();
    if (*on) return Error(fmt::format("{} is not supported", key));
  }
  if (const json* smux = fields::Get(obj, "smux")) {
    if (!smux->is_object()) return fields::TypeError("smux", "a mapping");
    // An smux mapping may stay in the document as long as "enabled" is absent or false.
    auto on = fields::Bool(*smux, "enabled", false);
    if (!on) return Error::Wrap("smux", on.error());
    if (*on) return Error("smux (multiplexing) is not supported");
  }
  if (fields::IsSet(obj, "dialer-proxy")) return Error("dialer-proxy is not supported");
  if (fields::IsSet(obj, "fingerprint")) return Error("fingerprint (certificate pinning) is not supported");
  // Unlike the members above, this one does not fail the proxy. The warning has to be sent here
  // because kQuietProxyKeys lists the member, which keeps NoteUnknown quiet about it.
  if (fields::IsSet(obj, "client-fingerprint")) {
    notice(LevelWarning, fmt::format("proxy {}: client-fingerprint is not supported; the TLS hello is the "
                                     "engine's own",
                                     gofmt::Quote(p.name)));
  }

  auto tls = fields::Bool(obj, "tls", false);
  if (!tls) return tls.error();
  p.tls = *tls;
  // Read before "servername" because it serves as its default. With both present "servername"
  // wins; with neither the result is empty.
  auto sni = fields::Text(obj, "sni");
  if (!sni) return sni.error();
  auto serverName = fields::Text(obj, "servername", *sni);
  if (!serverName) return serverName.error();
  p.serverName = *serverName;
  auto alpn = fields::TextList(obj, "alpn");
  if (!alpn) return alpn.error();
  p.alpn = *alpn;
  for (const auto& a : p.alpn) {
    // TLS sends each protocol name with a one-byte length and allows no empty name, hence 1 to 255
    // bytes.
    if (a.empty() || a.size() > 255) return Error(fmt::format("alpn {} is malformed", gofmt::Quote(a)));
  }
  auto skip = fields::Bool(obj, "skip-cert-verify", false);
  if (!skip) return skip.error();
  p.skipCertVerify = *skip;
  auto udp = fields::Bool(obj, "udp", false);
  if (!udp) return udp.error();
  p.udp = *udp;
  // Runs for tcp too, so malformed or refused ws-opts fail the proxy even where the options go
  // unused.
  if (auto st = parseWSOpts(obj, p); !st) return st;
  // Get only asks for presence, so an empty mapping draws this warning as well.
  if (p.network == Network::TCP && fields::Get(obj, "ws-opts")) {
    notice(LevelWarning, fmt::format("proxy {}: ws-opts ignored for network tcp", gofmt::Quote(p.name)));
  }
  return OK();
}

}  // namespace

// Reads the name first, as every later error and notice quotes it, then hands a vless entry to
// parseVLESS. Uniqueness of the name is checked by the caller, which sees all entries.
Result<Proxy> ParseProxy(const json& v, const NoticeSink& notice) {
  if (!v.is_object()) return Error("proxy must be a mapping");
  Proxy p;
  auto name = fields::Text(v, "name");
  if (!name) return name.error();
  if (name->empty()) return Error("proxy name is missing");
  p.name = *name;
  auto wrap = [&](const Error& e) { return Error::Wrap(fmt::format("proxy {}", gofmt::Quote(p.name)), e); };
  auto type = fields::Text(v, "type");
  if (!type) return wrap(type.error());
  // The type is matched in any letter case, while the error quotes it as written.
  const std::string t = fields::Lower(*type);
  if (t == "vless") {
    p.type = ProxyType::VLESS;
    if (auto st = parseVLESS(v, p, notice); !st) return wrap(st.error());
  } else if (t == "direct") {
    p.type = ProxyType::Direct;
  } else if (t == "reject") {
    p.type = ProxyType::Reject;
  } else {
    return wrap(
        Error(fmt::format("type {} is not supported (only vless, direct and reject)", gofmt::Quote(*type))));
  }
  // Direct and reject entries use only name and type; a "server" on one of them is neither read
  // nor reported.
  if (p.type == ProxyType::VLESS) {
    // Members that parseVLESS refuses, such as "flow", are on the known list too. When they get
    // this far they hold an accepted value like "encryption: none", which should draw no warning.
    fields::NoteUnknown(v, kQuietProxyKeys, fmt::format("proxy {}", gofmt::Quote(p.name)), notice);
  }
  return p;
}

}  // namespace tavrio::proxycore::config
