/*
 * Fills in the IP length and the checksums of a TCP packet in place, taking the span's size as the
 * true length, with every check made before the first store so that a false return leaves the
 * packet untouched.
 */
#include "tun/offload/whole_tcp.h"

#include "tun/offload/checksum.h"
#include "tun/offload/gso.h"

namespace tavrio::tun::offload {

namespace {
constexpr size_t kMaxLength = 0xffff;  // what an IP length field can say
}  // namespace

bool FinishWholeTcp(std::span<uint8_t> pkt) {
  if (pkt.size() < kIPv4MinHeader) return false;
  uint8_t* ip = pkt.data();
  const int version = ip[0] >> 4;
  size_t ipLen = 0;
  if (version == 4) {
    ipLen = size_t{ip[0] & 0x0fu} * 4;
    if (ipLen < kIPv4MinHeader || ip[9] != kProtoTCP || pkt.size() > kMaxLength) return false;
  } else if (version == 6) {
    ipLen = kIPv6Header;
    // The IPv6 field leaves out the fixed header, so up to 65575 bytes pass here against 65535 for
    // IPv4.
    if (pkt.size() < kIPv6Header || ip[6] != kProtoTCP || pkt.size() - kIPv6Header > kMaxLength) return false;
  } else {
    return false;
  }
  if (pkt.size() < ipLen + kTCPMinHeader) return false;
  uint8_t* tcp = ip + ipLen;
  const size_t tcpHeader = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcpHeader < kTCPMinHeader || pkt.size() < ipLen + tcpHeader) return false;

  const size_t tcpLen = pkt.size() - ipLen;
  if (version == 4) {
    Store16(ip + 2, static_cast<uint16_t>(pkt.size()));
    // The field lies within the bytes summed, so its old value would enter the new checksum if not
    // zeroed; the same goes for TCP below.
    Store16(ip + 10, 0);
    Store16(ip + 10, Finish(Sum(std::span<const uint8_t>(ip, ipLen))));
  } else {
    Store16(ip + 4, static_cast<uint16_t>(tcpLen));
  }
  Store16(tcp + 16, 0);
  const uint32_t pseudo = PacketPseudoHeaderSum(ip, version == 6, kProtoTCP, tcpLen);
  Store16(tcp + 16, Finish(Sum(std::span<const uint8_t>(tcp, tcpLen), pseudo)));
  return true;
}

}  // namespace tavrio::tun::offload
