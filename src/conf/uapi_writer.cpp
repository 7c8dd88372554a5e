/*
 * Writes a Config as key=value lines, the interface settings first and then one block per peer.
 * Small lambdas append to one shared string. Host names are resolved while the text is built, so a
 * call can block through the retries of resolveHostname, and a failed look-up discards the lines
 * written so far.
 */
#include "conf/uapi_writer.h"

#include <fmt/format.h>

namespace tavrio::conf {
namespace {

// "address:port", with an IPv6 address in square brackets.
std::string hostPort(const std::string& addr, uint16_t port) { return Endpoint{addr, port}.String(); }

}  // namespace

Result<std::string> ToUAPI(const Config& cfg, Resolver& resolver) {
  const Interface& in = cfg.Interface;
  std::string out;
  // Only a size estimate to save reallocations: 2 peers reserve 1024 bytes, and longer text still
  // grows the string.
  out.reserve(512 + cfg.Peers.size() * 256);
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  // Zero counts as not set and gives no line.
  auto number = [&](std::string_view key, uint64_t v) {
    if (v != 0) line(key, std::to_string(v));
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) line(key, v);
  };

  line("private_key", in.PrivateKey.HexString());
  number("listen_port", in.ListenPort);
  if (!in.ObfsPsk.IsZero()) line("obfs_psk", in.ObfsPsk.HexString());
  number("jc", in.JunkPacketCount);
  number("jmin", in.JunkPacketMinSize);
  number("jmax", in.JunkPacketMaxSize);
  number("s1", in.InitPacketJunkSize);
  number("s2", in.ResponsePacketJunkSize);
  number("s3", in.CookieReplyPacketJunkSize);
  number("s4", in.TransportPacketJunkSize);
  text("h1", in.InitPacketMagicHeader);
  text("h2", in.ResponsePacketMagicHeader);
  text("h3", in.UnderloadPacketMagicHeader);
  text("h4", in.TransportPacketMagicHeader);
  for (const auto& [key, tmpl] : in.IPackets) line(key, tmpl);
  // JPackets and ITime stay in the record but are not written: the device
  // refuses those keys, and refusing them would keep the tunnel from starting.
  if (!cfg.Peers.empty()) line("replace_peers", "true");

  for (const auto& p : cfg.Peers) {
    // This key selects the peer that the following lines apply to, so it must open the block.
    line("public_key", p.PublicKey.HexString());
    if (!p.PresharedKey.IsZero()) line("preshared_key", p.PresharedKey.HexString());
    if (!p.Endpoint.Host.empty()) {
      auto addr = resolveHostname(resolver, p.Endpoint.Host);
      if (!addr) return addr.error();
      line("endpoint", hostPort(*addr, p.Endpoint.Port));
    }
    // Written even when 0, which is why number() is not used here: 0 turns keepalives off.
    line("persistent_keepalive_interval", std::to_string(p.PersistentKeepalive));
    // Has to precede the allowed_ip lines, since it empties the list they add to.
    if (!p.AllowedIPs.empty()) line("replace_allowed_ips", "true");
    for (const auto& a : p.AllowedIPs) line("allowed_ip", a.String());
  }
  return out;
}

Result<std::string> ToUAPI(const Config& cfg) { return ToUAPI(cfg, SystemResolver()); }

}  // namespace tavrio::conf
