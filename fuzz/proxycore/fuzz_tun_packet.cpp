// Packets from the TUN come from any application on the machine. Reading
// must refuse or accept any bytes without crashing; a TCP packet the address
// translation takes must read back as addressed to the stack, keep a valid
// checksum valid, and the stack's answer must translate back to the
// original flow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxycore/inbound/flow_nat.h"
#include "proxycore/inbound/packet.h"
#include "tun/offload/checksum.h"

namespace {

using namespace tavrio;
using namespace tavrio::proxycore;

bool TransportChecksumValid(const std::vector<uint8_t>& p, const packet::View& v) {
  const bool v6 = p[0] >> 4 == 6;
  if (v.protocol == packet::kUDP && !v6 && tun::offload::Load16(p.data() + v.ipHeaderLen + 6) == 0)
    return true;
  const uint32_t pseudo = tun::offload::PacketPseudoHeaderSum(p.data(), v6, v.protocol, v.transportLen);
  return tun::offload::Finish(tun::offload::Sum({p.data() + v.ipHeaderLen, v.transportLen}, pseudo)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pkt(data, data + size);
  auto view = packet::Parse(pkt);
  if (!view) return 0;
  if (view->ipHeaderLen + view->transportLen > pkt.size()) __builtin_trap();
  if (view->protocol != packet::kTCP) return 0;
  pkt.resize(view->ipHeaderLen + view->transportLen);
  const bool wasValid = TransportChecksumValid(pkt, *view);

  static const auto stack4 = *netcfg::IPAddr::Parse("198.18.0.2");
  static const auto stack6 = *netcfg::IPAddr::Parse("fdfe:dcba:9876::2");
  FlowNat nat(stack4, stack6, 1);
  const auto now = FlowNat::Clock::now();
  if (!nat.ToStack(pkt, *view, now)) return 0;
  auto toStack = packet::Parse(pkt);
  if (!toStack) __builtin_trap();
  const auto& stack = view->flow.src.addr.family == AF_INET6 ? stack6 : stack4;
  if (!(toStack->flow.dst == Endpoint{stack, 1})) __builtin_trap();
  if (wasValid && !TransportChecksumValid(pkt, *toStack)) __builtin_trap();

  // The stack answers: the same packet with the addresses swapped.
  packet::Rewrite(pkt, *toStack, FlowKey{toStack->flow.dst, toStack->flow.src});
  auto answer = packet::Parse(pkt);
  if (!answer || !nat.FromStack(pkt, *answer)) __builtin_trap();
  auto back = packet::Parse(pkt);
  if (!back || !(back->flow == FlowKey{view->flow.dst, view->flow.src})) __builtin_trap();
  return 0;
}
