/*
 * Writes the identifying parts of a configuration into one byte string and hashes it. Parts of
 * varying length are preceded by their length or count, so that two different configurations
 * cannot run together into the same bytes, and peers and addresses are sorted, so that their order
 * in the configuration does not matter.
 */
#include "tunnelservice/deterministic_guid.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "crypto/blake2s.h"

namespace tavrio::tunnelservice {
namespace {

// Exactly 55 bytes; changing it changes every interface's identity.
constexpr char kLabel[] = "Deterministic TUN adapter GUID v1 for AmneziaWG tunnels";
static_assert(sizeof(kLabel) - 1 == 55);

// Least significant byte first on any host: 55 is written as 37 00 00 00 in hex.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putText(std::vector<uint8_t>& out, const std::string& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

GUID deterministicGUID(const conf::Config& c) {
  // The count of 55 leaves out the literal's terminating zero.
  std::vector<uint8_t> in(kLabel, kLabel + 55);
  putText(in, c.Name);
  auto pub = c.Interface.PrivateKey.Public().Bytes();
  in.insert(in.end(), pub.begin(), pub.end());

  std::vector<const conf::Peer*> peers;
  for (const auto& p : c.Peers) peers.push_back(&p);
  std::sort(peers.begin(), peers.end(),
            [](const conf::Peer* a, const conf::Peer* b) { return a->PublicKey.Bytes() < b->PublicKey.Bytes(); });
  putU32(in, static_cast<uint32_t>(peers.size()));
  for (const auto* p : peers) {
    const auto& key = p->PublicKey.Bytes();
    in.insert(in.end(), key.begin(), key.end());
    // A copy is sorted, since the configuration is const; the peers are sorted through pointers
    // instead.
    auto ips = p->AllowedIPs;
    std::sort(ips.begin(), ips.end(), [](const conf::IPCidr& a, const conf::IPCidr& b) {
      if (a.IP.size() != b.IP.size()) return a.IP.size() < b.IP.size();  // IPv4 (4 bytes) first
      if (a.Cidr != b.Cidr) return a.Cidr < b.Cidr;
      return a.IP < b.IP;
    });
    putU32(in, static_cast<uint32_t>(ips.size()));
    for (const auto& ip : ips) putText(in, fmt::format("{}/{}", conf::IPString(ip.IP), ip.Cidr));
  }
  auto sum = crypto::Blake2s256({crypto::Bytes(in.data(), in.size())});
  GUID g;
  std::memcpy(g.data(), sum.data(), g.size());
  return g;
}

std::string GUIDString(const GUID& g) {
  // Leading bytes 01 02 03 04 print as "04030201", while the last eight bytes print in memory
  // order.
  auto le32 = [&](int o) { return uint32_t(g[o]) | uint32_t(g[o + 1]) << 8 | uint32_t(g[o + 2]) << 16 | uint32_t(g[o + 3]) << 24; };
  auto le16 = [&](int o) { return unsigned(g[o]) | unsigned(g[o + 1]) << 8; };
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", le32(0), le16(4), le16(6),
                     g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

}  // namespace tavrio::tunnelservice
