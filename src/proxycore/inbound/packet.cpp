/*
 * Reads, readdresses and builds raw IP packets that carry TCP or UDP. Parse checks the lengths and
 * records offsets and the flow in a View; Rewrite relies on that View to replace addresses and
 * ports in place, adjusting checksums without reading the payload. BuildUdp makes a whole datagram
 * and computes its checksums from scratch.
 */
#include "proxycore/inbound/packet.h"

#include <atomic>
#include <cstring>

#include "tun/offload/checksum.h"

namespace tavrio::proxycore::packet {

namespace {

using tun::offload::Combine;
using tun::offload::Finish;
using tun::offload::Load16;
using tun::offload::Store16;
using tun::offload::Sum;

// RFC 1624: the checksum after the covered bytes `before` became `after`
// (both of even length at even offsets).
uint16_t AdjustChecksum(uint16_t csum, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  // Works on the uncomplemented sum: take out the old bytes, add the new ones, complement again.
  // With checksum 0x1234, old sum 1 and new sum 3, 0xedcb becomes 0xedca, then 0xedcd, and the
  // result is 0x1232.
  uint32_t s = static_cast<uint16_t>(~csum);
  s = Combine(s, static_cast<uint16_t>(~Combine(Sum(before), 0)));
  s = Combine(s, Sum(after));
  return Finish(s);
}

// Addresses then ports, as the checksums see them.
std::vector<uint8_t> CoveredBytes(const FlowKey& f) {
  // Rewrite depends on this order: it slices the addresses off the front and copies the ports from
  // behind them.
  std::vector<uint8_t> out(f.src.addr.bytes.begin(), f.src.addr.bytes.begin() + f.src.addr.Size());
  out.insert(out.end(), f.dst.addr.bytes.begin(), f.dst.addr.bytes.begin() + f.dst.addr.Size());
  out.push_back(static_cast<uint8_t>(f.src.port >> 8));
  out.push_back(static_cast<uint8_t>(f.src.port));
  out.push_back(static_cast<uint8_t>(f.dst.port >> 8));
  out.push_back(static_cast<uint8_t>(f.dst.port));
  return out;
}

size_t ChecksumOffset(uint8_t protocol) { return protocol == kTCP ? 16 : 6; }

}  // namespace

std::optional<View> Parse(std::span<const uint8_t> pkt) {
  View v;
  const uint8_t* p = pkt.data();
  if (pkt.empty()) return std::nullopt;
  size_t total = 0;
  if (p[0] >> 4 == 4) {
    if (pkt.size() < 20) return std::nullopt;
    // The low four bits count 32-bit words, so a first byte of 0x45 gives 20 bytes.
    v.ipHeaderLen = size_t{p[0] & 0x0fu} * 4;
    total = Load16(p + 2);
    if (v.ipHeaderLen < 20 || total < v.ipHeaderLen || total > pkt.size()) return std::nullopt;
    // The mask leaves out the don't-fragment bit (0x4000), so such packets pass. Later fragments
    // carry no port numbers to read.
    if (Load16(p + 6) & 0x3fff) return std::nullopt;  // a fragment (MF set or an offset)
    v.protocol = p[9];
    v.flow.src.addr = netcfg::IPAddr::FromBytes(AF_INET, p + 12);
    v.flow.dst.addr = netcfg::IPAddr::FromBytes(AF_INET, p + 16);
  } else if (p[0] >> 4 == 6) {
    if (pkt.size() < 40) return std::nullopt;
    v.ipHeaderLen = 40;
    total = 40 + size_t{Load16(p + 4)};
    if (total > pkt.size()) return std::nullopt;
    // Extension headers are not walked: a packet that has one shows its number here and is refused
    // below as neither TCP nor UDP.
    v.protocol = p[6];
    v.flow.src.addr = netcfg::IPAddr::FromBytes(AF_INET6, p + 8);
    v.flow.dst.addr = netcfg::IPAddr::FromBytes(AF_INET6, p + 24);
  } else {
    return std::nullopt;
  }
  v.transportLen = total - v.ipHeaderLen;
  const uint8_t* t = p + v.ipHeaderLen;
  if (v.protocol == kTCP) {
    if (v.transportLen < 20) return std::nullopt;
    const size_t off = static_cast<size_t>(t[12] >> 4) * 4;
    if (off < 20 || off > v.transportLen) return std::nullopt;
    v.tcpFlags = t[13];
    v.payloadOffset = v.ipHeaderLen + off;
  } else if (v.protocol == kUDP) {
    if (v.transportLen < 8) return std::nullopt;
    const size_t udpLen = Load16(t + 4);
    if (udpLen < 8 || udpLen > v.transportLen) return std::nullopt;
    // The UDP header's own length wins over the IP length. With 20 bytes of IP payload and a UDP
    // length of 12, the last 8 are left out.
    v.transportLen = udpLen;
    v.payloadOffset = v.ipHeaderLen + 8;
  } else {
    return std::nullopt;
  }
  v.flow.src.port = Load16(t);
  v.flow.dst.port = Load16(t + 2);
  return v;
}

void Rewrite(std::span<uint8_t> pkt, const View& view, const FlowKey& flow) {
  uint8_t* p = pkt.data();
  uint8_t* t = p + view.ipHeaderLen;
  // The old bytes come from the view, not the packet, so the view must still describe the packet
  // and the new flow must be of the same family. A second rewrite needs a fresh Parse.
  const auto before = CoveredBytes(view.flow);
  const auto after = CoveredBytes(flow);
  const size_t asz = flow.src.addr.Size();
  const bool v4 = flow.src.addr.family == AF_INET;
  if (v4) {
    const std::span<const uint8_t> ab(before.data(), 2 * asz), aa(after.data(), 2 * asz);
    // The IPv4 header checksum covers the addresses but not the ports, hence the shorter spans.
    // IPv6 has no header checksum.
    Store16(p + 10, AdjustChecksum(Load16(p + 10), ab, aa));
    std::memcpy(p + 12, after.data(), 8);
  } else {
    std::memcpy(p + 8, after.data(), 32);
  }
  std::memcpy(t, after.data() + 2 * asz, 4);
  uint8_t* cs = t + ChecksumOffset(view.protocol);
  // An IPv4 UDP datagram may go without a checksum (zero); it stays so.
  if (view.protocol == kUDP && v4 && Load16(cs) == 0) return;
  // TCP and UDP checksums also cover the addresses through the pseudo-header, so both addresses
  // and ports count here.
  uint16_t sum = AdjustChecksum(Load16(cs), before, after);
  // Zero would mean that no checksum was sent; 0xffff is the same value in ones' complement.
  if (view.protocol == kUDP && sum == 0) sum = 0xffff;
  Store16(cs, sum);
}

std::vector<uint8_t> BuildUdp(const FlowKey& flow, std::span<const uint8_t> payload) {
  const bool v4 = flow.src.addr.family == AF_INET;
  const size_t ipLen = v4 ? 20 : 40;
  const size_t udpLen = 8 + payload.size();
  // The buffer starts zeroed, which the sums below need: each checksum field must count as zero
  // while its own checksum is computed.
  std::vector<uint8_t> out(ipLen + udpLen);
  uint8_t* p = out.data();
  if (v4) {
    static std::atomic<uint16_t> ident{1};
    p[0] = 0x45;
    Store16(p + 2, static_cast<uint16_t>(ipLen + udpLen));
    Store16(p + 4, ident.fetch_add(1, std::memory_order_relaxed));
    p[8] = 64;
    p[9] = kUDP;
    std::memcpy(p + 12, flow.src.addr.bytes.data(), 4);
    std::memcpy(p + 16, flow.dst.addr.bytes.data(), 4);
    Store16(p + 10, Finish(Sum({p, 20})));
  } else {
    p[0] = 0x60;
    Store16(p + 4, static_cast<uint16_t>(udpLen));
    p[6] = kUDP;
    p[7] = 64;
    std::memcpy(p + 8, flow.src.addr.bytes.data(), 16);
    std::memcpy(p + 24, flow.dst.addr.bytes.data(), 16);
  }
  uint8_t* u = p + ipLen;
  Store16(u, flow.src.port);
  Store16(u + 2, flow.dst.port);
  Store16(u + 4, static_cast<uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // The pseudo-header is read from the packet, so the addresses must already be in place.
  uint32_t s = tun::offload::PacketPseudoHeaderSum(p, !v4, kUDP, udpLen);
  uint16_t cs = Finish(Sum({u, udpLen}, s));
  Store16(u + 6, cs == 0 ? 0xffff : cs);
  return out;
}

}  // namespace tavrio::proxycore::packet
