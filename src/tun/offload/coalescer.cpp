/*
 * Merges runs of TCP segments from a batch into super-packets in two phases. Plan checks each
 * packet through Inspect, looks up its flow and either appends it to that flow's latest group or
 * starts a new one. Build or BuildHeader then turns a planned group into bytes and fills in the
 * GSOInfo by which the system can cut it up again. Groups hold batch indices, not bytes, so the
 * second phase needs the same unchanged packets that Plan saw. groups_ and firsts_ run in
 * parallel, and the next Plan overwrites both.
 */
#include "tun/offload/coalescer.h"

#include <algorithm>
#include <cstring>

#include "tun/offload/checksum.h"

namespace tavrio::tun::offload {
namespace {

// Same flow: IP version, addresses and ports.
bool sameFlow(const uint8_t* a, const uint8_t* b, bool v6) {
  if ((a[0] >> 4) != (b[0] >> 4)) return false;
  // The ports sit at a fixed offset only because Inspect turns away IPv4 options and IPv6
  // extension headers; both packets must have passed it.
  if (v6) return std::memcmp(a + 8, b + 8, 32) == 0 && std::memcmp(a + 40, b + 40, 4) == 0;
  return std::memcmp(a + 12, b + 12, 8) == 0 && std::memcmp(a + 20, b + 20, 4) == 0;
}

// Headers equal apart from what joining rewrites: IPv4 length, id and
// checksum, IPv6 payload length, TCP sequence number, PSH and checksum.
bool sameHeaders(const uint8_t* a, const uint8_t* b, const Coalescer::Segment& sa, const Coalescer::Segment& sb) {
  if (sa.hdrLen != sb.hdrLen) return false;
  if (sa.v6) {
    if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) return false;  // class, flow label, hop limit
  } else {
    if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) return false;  // TOS, flags, TTL
  }
  const uint8_t* ta = a + sa.ipHdr;
  const uint8_t* tb = b + sb.ipHdr;
  if (std::memcmp(ta + 8, tb + 8, 5) != 0) return false;  // ack number, data offset
  // Setting PSH on both sides takes it out of the comparison: 0x10 and 0x18 both become 0x18.
  if ((ta[13] | kTCPFlagPSH) != (tb[13] | kTCPFlagPSH)) return false;
  if (std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 18, tb + 18, 2) != 0) return false;  // window, urgent
  return std::memcmp(ta + kTCPMinHeader, tb + kTCPMinHeader, sa.hdrLen - sa.ipHdr - kTCPMinHeader) == 0;  // options
}

}  // namespace

bool Coalescer::TcpChecksumHolds(std::span<const uint8_t> pkt) {
  if (pkt.size() < kIPv4MinHeader) return false;
  const uint8_t* p = pkt.data();
  size_t ipHdr;
  bool v6;
  if ((p[0] >> 4) == 4) {
    ipHdr = size_t{p[0] & 0x0fu} * 4;
    v6 = false;
    if (ipHdr < kIPv4MinHeader || p[9] != kProtoTCP || Load16(p + 2) != pkt.size()) return false;
  } else if ((p[0] >> 4) == 6) {
    ipHdr = kIPv6Header;
    v6 = true;
    if (pkt.size() < kIPv6Header || p[6] != kProtoTCP || Load16(p + 4) + kIPv6Header != pkt.size()) return false;
  } else {
    return false;
  }
  if (pkt.size() < ipHdr + kTCPMinHeader) return false;
  const size_t l4Len = pkt.size() - ipHdr;
  // The sum takes in the stored checksum, so an intact packet folds to 0xffff and Finish turns
  // that into 0.
  return Finish(Sum(pkt.subspan(ipHdr), PacketPseudoHeaderSum(p, v6, kProtoTCP, l4Len))) == 0;
}

Coalescer::Segment Coalescer::Inspect(std::span<const uint8_t> pkt, bool tcpChecked) {
  // ok stays false until the last check has passed, so each early return marks a packet that gets
  // a group of its own.
  Segment s;
  if (pkt.size() < kIPv4MinHeader) return s;
  const uint8_t* p = pkt.data();
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTCP || Load16(p + 2) != pkt.size()) return s;
    const uint16_t frag = Load16(p + 6);
    if ((frag & 0x3fff) != 0) return s;  // MF set or an offset: a fragment
    if (Finish(Sum({p, kIPv4MinHeader})) != 0) return s;
    s.df = (frag & 0x4000) != 0;
    s.id = Load16(p + 4);
    s.ipHdr = kIPv4MinHeader;
  } else if (version == 6) {
    if (pkt.size() < kIPv6Header || p[6] != kProtoTCP || Load16(p + 4) + kIPv6Header != pkt.size()) return s;
    s.v6 = true;
    s.ipHdr = kIPv6Header;
  } else {
    return s;
  }
  if (pkt.size() < s.ipHdr + kTCPMinHeader) return s;
  const uint8_t* t = p + s.ipHdr;
  s.hdrLen = s.ipHdr + static_cast<size_t>(t[12] >> 4) * 4;
  if (s.hdrLen < s.ipHdr + kTCPMinHeader || s.hdrLen >= pkt.size()) return s;  // no payload: nothing to join
  const uint8_t flags = t[13];
  if ((flags & ~(kTCPFlagACK | kTCPFlagPSH)) != 0 || !(flags & kTCPFlagACK)) return s;
  const size_t l4Len = pkt.size() - s.ipHdr;
  // tcpChecked spares only this sum; the IPv4 header checksum above is verified regardless.
  if (!tcpChecked && Finish(Sum({t, l4Len}, PacketPseudoHeaderSum(p, s.v6, kProtoTCP, l4Len))) != 0) return s;
  s.payload = pkt.size() - s.hdrLen;
  s.seq = Load32(t + 4);
  s.psh = (flags & kTCPFlagPSH) != 0;
  s.ok = true;
  return s;
}

std::span<const Coalescer::Group> Coalescer::Plan(std::span<const std::span<const uint8_t>> packets,
                                                  std::span<const uint8_t> checked) {
  for (size_t i = 0; i < used_; ++i) groups_[i].members.clear();
  used_ = 0;
  flows_.clear();
  auto newGroup = [&](size_t index, const Segment& s) -> size_t {
    // Both vectors grow together, so one index serves groups_ and firsts_; a rejected packet takes
    // a slot in each as well.
    if (used_ == groups_.size()) {
      groups_.emplace_back();
      firsts_.emplace_back();
    }
    groups_[used_].members.push_back(static_cast<uint32_t>(index));
    firsts_[used_] = s;
    return used_++;
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    const Segment s = Inspect(packets[i], i < checked.size() && checked[i] != 0);
    if (!s.ok) {
      newGroup(i, s);
      continue;
    }
    const uint8_t* p = packets[i].data();
    auto it = std::find_if(flows_.begin(), flows_.end(),
                           [&](const Flow& f) { return sameFlow(packets[f.firstIndex].data(), p, s.v6); });
    if (it != flows_.end() && !it->closed) {
      // bytes counts the headers once, so the limit is on the whole super-packet. With 40 header
      // and 1460 payload bytes, 44 segments make 64280; one more would make 65740 and is refused.
      const bool fits = s.payload <= it->first.payload && it->bytes + s.payload <= kMaxBytes &&
                        groups_[it->group].members.size() < kMaxSegments;
      // IPv4 ids must run on by one only where DF is clear; with DF set or on IPv6 they are not
      // compared.
      const bool inOrder = s.seq == it->nextSeq && (s.v6 || s.df || s.id == it->nextId);
      if (fits && inOrder && sameHeaders(packets[it->firstIndex].data(), p, it->first, s)) {
        groups_[it->group].members.push_back(static_cast<uint32_t>(i));
        it->bytes += s.payload;
        it->nextSeq += static_cast<uint32_t>(s.payload);
        it->nextId = static_cast<uint16_t>(s.id + 1);
        // Cutting by gsoSize yields equal segments except the last, so a shorter one must end the
        // group: 1400, 1400 and 600 join, and a further 1400 starts anew.
        it->closed = s.payload < it->first.payload || s.psh;
        continue;
      }
    }
    // A new group for this flow; an earlier one takes no more members, so
    // the flow's packets stay in order.
    const Flow f{newGroup(i, s), s, i, packets[i].size(), s.seq + static_cast<uint32_t>(s.payload),
                 static_cast<uint16_t>(s.id + 1), s.psh};
    // Overwriting the entry leaves one per flow, so the lookup above finds its newest group.
    if (it != flows_.end()) {
      *it = f;
    } else {
      flows_.push_back(f);
    }
  }
  return std::span<const Group>(groups_.data(), used_);
}

size_t Coalescer::Build(size_t index, std::span<const std::span<const uint8_t>> packets, std::span<uint8_t> out,
                        GSOInfo& info) const {
  const size_t len = BuildHeader(index, packets, out, info);
  const size_t hdrLen = HeaderLength(index);
  uint8_t* p = out.data() + hdrLen;
  for (uint32_t m : groups_[index].members) {
    // sameHeaders has made sure that the members share one hdrLen, so the same offset strips each
    // packet's headers.
    const auto payload = packets[m].subspan(hdrLen);
    std::memcpy(p, payload.data(), payload.size());
    p += payload.size();
  }
  return len;
}

size_t Coalescer::BuildHeader(size_t index, std::span<const std::span<const uint8_t>> packets,
                              std::span<uint8_t> out, GSOInfo& info) const {
  const Group& group = groups_[index];
  const Segment& s = firsts_[index];
  size_t len = s.hdrLen;
  // Headers count once: 40 bytes of them with payloads of 1400, 1400 and 600 give 3440.
  for (uint32_t m : group.members) len += packets[m].size() - s.hdrLen;
  uint8_t* p = out.data();
  std::memcpy(p, packets[group.members.front()].data(), s.hdrLen);
  uint8_t* t = p + s.ipHdr;
  const auto& last = packets[group.members.back()];
  // Only the last member can carry PSH, since it closes the group, so its bit stands for the
  // whole.
  t[13] = static_cast<uint8_t>((t[13] & ~kTCPFlagPSH) | (last[s.ipHdr + 13] & kTCPFlagPSH));
  if (s.v6) {
    Store16(p + 4, static_cast<uint16_t>(len - kIPv6Header));
  } else {
    Store16(p + 2, static_cast<uint16_t>(len));
    Store16(p + 10, 0);
    Store16(p + 10, Finish(Sum({p, kIPv4MinHeader})));
  }
  // A partial checksum: the field holds the pseudo-header sum and the
  // system adds the rest; the members' own checksums were verified.
  Store16(t + 16, static_cast<uint16_t>(Combine(PacketPseudoHeaderSum(p, s.v6, kProtoTCP, len - s.ipHdr), 0)));
  info = GSOInfo{};
  info.type = s.v6 ? GSOType::TCPv6 : GSOType::TCPv4;
  info.needsCsum = true;
  info.csumStart = static_cast<uint16_t>(s.ipHdr);
  info.csumOffset = 16;
  info.hdrLen = static_cast<uint16_t>(s.hdrLen);
  // The first member's payload is the segment size, as Plan admits no longer one after it.
  info.gsoSize = static_cast<uint16_t>(s.payload);
  return len;
}

}  // namespace tavrio::tun::offload
