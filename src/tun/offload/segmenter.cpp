#include "tun/offload/segmenter.h"

#include <algorithm>
#include <cstring>

#include "tun/offload/checksum.h"

namespace tavrio::tun::offload {
namespace {

constexpr size_t kUDPHeader = 8;

}  // namespace

bool CompleteChecksum(std::span<uint8_t> packet, uint16_t csumStart, uint16_t csumOffset) {
  const size_t field = size_t{csumStart} + csumOffset;
  if (field + 2 > packet.size()) return false;
  uint16_t c = Finish(Sum(packet.subspan(csumStart)));
  // A UDP checksum that computes to zero is sent as all ones (zero means
  // "no checksum").
  if (c == 0 && csumOffset == 6) c = 0xffff;
  Store16(packet.data() + field, c);
  return true;
}

Status Segmenter::Reset(std::span<const uint8_t> packet, const GSOInfo& info) {
  Clear();
  if (info.type == GSOType::None) return Error("packet has no segmentation");
  if (info.gsoSize == 0) return Error("segment size is zero");
  if (packet.empty()) return Error("empty packet");
  const uint8_t version = packet[0] >> 4;
  v6_ = version == 6;
  if (version != 4 && version != 6) return Error("unknown IP version");
  if ((info.type == GSOType::TCPv4 && v6_) || (info.type == GSOType::TCPv6 && !v6_)) {
    return Error("IP version does not match the segmentation type");
  }
  tcp_ = info.type != GSOType::UDP;
  // The transport header starts where the partial checksum does; IPv6
  // extension headers, if any, lie in between.
  ipHdr_ = info.csumStart;
  if (!v6_) {
    if (packet.size() < kIPv4MinHeader || size_t{packet[0] & 0x0fu} * 4 != ipHdr_) {
      return Error("IPv4 header does not match the checksum start");
    }
  } else if (ipHdr_ < kIPv6Header) {
    return Error("IPv6 header does not match the checksum start");
  }
  if (tcp_) {
    if (packet.size() < ipHdr_ + kTCPMinHeader) return Error("truncated TCP header");
    hdrLen_ = ipHdr_ + static_cast<size_t>(packet[ipHdr_ + 12] >> 4) * 4;
    if (hdrLen_ < ipHdr_ + kTCPMinHeader) return Error("bad TCP header length");
  } else {
    hdrLen_ = ipHdr_ + kUDPHeader;
  }
  if (packet.size() < hdrLen_) return Error("truncated transport header");
  packet_ = packet;
  gso_ = info.gsoSize;
  index_ = 0;
  next_ = hdrLen_;
  end_ = packet.size();
  if (next_ == end_) end_ = next_ + 1;  // headers alone: one empty segment
  return OK();
}

size_t Segmenter::Next(std::span<uint8_t> out) {
  if (Done()) return 0;
  const uint8_t* in = packet_.data();
  const size_t payload = std::min(gso_, packet_.size() - std::min(next_, packet_.size()));
  const size_t offset = next_;
  next_ += std::max<size_t>(payload, 1);
  const bool last = Done();
  const size_t total = hdrLen_ + payload;
  if (out.size() < hdrLen_) {
    std::memcpy(out.data(), in, out.size());
    ++index_;
    return out.size();
  }
  uint8_t* p = out.data();
  std::memcpy(p, in, hdrLen_);
  const size_t copied = std::min(payload, out.size() - hdrLen_);
  std::memcpy(p + hdrLen_, in + offset, copied);

  if (v6_) {
    Store16(p + 4, static_cast<uint16_t>(total - kIPv6Header));
  } else {
    Store16(p + 2, static_cast<uint16_t>(total));
    Store16(p + 4, static_cast<uint16_t>(Load16(in + 4) + index_));
    Store16(p + 10, 0);
    Store16(p + 10, Finish(Sum({p, ipHdr_})));
  }
  uint8_t* l4 = p + ipHdr_;
  const size_t l4Len = total - ipHdr_;
  if (tcp_) {
    Store32(l4 + 4, Load32(in + ipHdr_ + 4) + static_cast<uint32_t>(offset - hdrLen_));
    if (!last) l4[13] &= static_cast<uint8_t>(~(kTCPFlagFIN | kTCPFlagPSH));
    if (index_ > 0) l4[13] &= static_cast<uint8_t>(~kTCPFlagCWR);
    Store16(l4 + 16, 0);
    const uint32_t sum = Sum({l4, hdrLen_ - ipHdr_ + copied}, PacketPseudoHeaderSum(p, v6_, kProtoTCP, l4Len));
    Store16(l4 + 16, Finish(sum));
  } else {
    Store16(l4 + 4, static_cast<uint16_t>(l4Len));
    Store16(l4 + 6, 0);
    uint16_t c = Finish(Sum({l4, kUDPHeader + copied}, PacketPseudoHeaderSum(p, v6_, kProtoUDP, l4Len)));
    Store16(l4 + 6, c == 0 ? 0xffff : c);
  }
  ++index_;
  return hdrLen_ + copied;
}

}  // namespace tavrio::tun::offload
