#include "tun/offload/segmenter.h"

#include <algorithm>
#include <cstring>

#include "tun/offload/checksum.h"

namespace tavrio::tun::offload {
namespace {

constexpr size_t kUDPHeader = 8;
constexpr size_t kMaxHeader = 60;  // the largest IPv4 or TCP header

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
  // A segment's checksums then only add the fields it changes, and never
  // read back header bytes just written (reads that wait for the stores).
  uint8_t h[kMaxHeader];
  if (!v6_) {
    std::memcpy(h, packet.data(), ipHdr_);
    Store16(h + 2, 0);
    Store16(h + 4, 0);
    Store16(h + 10, 0);
    ipFixedSum_ = Sum({h, ipHdr_});
  }
  const size_t l4Hdr = hdrLen_ - ipHdr_;
  std::memcpy(h, packet.data() + ipHdr_, l4Hdr);
  if (tcp_) {
    Store32(h + 4, 0);
    h[13] = 0;
    Store16(h + 16, 0);
  } else {
    Store16(h + 4, 0);
    Store16(h + 6, 0);
  }
  l4FixedSum_ = Sum({h, l4Hdr});
  pseudoSum_ = PacketPseudoHeaderSum(packet.data(), v6_, tcp_ ? kProtoTCP : kProtoUDP, 0);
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
  // The transport header's length is even, so the payload's sum joins the
  // header's as a sum of the whole would.
  const uint32_t payloadSum = CopyAndSum(p + hdrLen_, {in + offset, copied});

  if (v6_) {
    Store16(p + 4, static_cast<uint16_t>(total - kIPv6Header));
  } else {
    const auto length = static_cast<uint16_t>(total);
    const auto id = static_cast<uint16_t>(Load16(in + 4) + index_);
    Store16(p + 2, length);
    Store16(p + 4, id);
    Store16(p + 10, Finish(Combine(ipFixedSum_, Combine(length, id))));
  }
  uint8_t* l4 = p + ipHdr_;
  const size_t l4Len = total - ipHdr_;
  const uint32_t rest = Combine(payloadSum, Combine(pseudoSum_, static_cast<uint32_t>(l4Len)));
  if (tcp_) {
    const uint32_t seq = Load32(in + ipHdr_ + 4) + static_cast<uint32_t>(offset - hdrLen_);
    uint8_t flags = in[ipHdr_ + 13];
    if (!last) flags &= static_cast<uint8_t>(~(kTCPFlagFIN | kTCPFlagPSH));
    if (index_ > 0) flags &= static_cast<uint8_t>(~kTCPFlagCWR);
    Store32(l4 + 4, seq);
    l4[13] = flags;
    // The flags are the low byte of the 16-bit word at offset 12.
    const uint32_t changed = Combine(Combine(seq >> 16, seq & 0xffff), flags);
    Store16(l4 + 16, Finish(Combine(l4FixedSum_, Combine(changed, rest))));
  } else {
    Store16(l4 + 4, static_cast<uint16_t>(l4Len));
    uint16_t c = Finish(Combine(l4FixedSum_, Combine(static_cast<uint32_t>(l4Len), rest)));
    Store16(l4 + 6, c == 0 ? 0xffff : c);
  }
  ++index_;
  return hdrLen_ + copied;
}

}  // namespace tavrio::tun::offload
