// Checksums, cutting super-packets into segments and joining segments into
// super-packets, checked against plain reference computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tun/offload/checksum.h"
#include "tun/offload/coalescer.h"
#include "tun/offload/segmenter.h"
#include "tun/offload/whole_tcp.h"
#include "unit/tun/packets.h"

namespace tavrio::tun::offload {
namespace {

using namespace testpkt;

// The packets a super-packet stands for.
std::vector<Bytes> split(const Bytes& super, const GSOInfo& info) {
  Segmenter s;
  EXPECT_TRUE(s.Reset(super, info).ok());
  std::vector<Bytes> out;
  while (!s.Done()) {
    // Large enough for the longest segment cut here, 40 + 32 + 1400 = 1472 bytes. Next returns the
    // length it wrote, and the buffer is then shrunk to it.
    Bytes b(2000);
    b.resize(s.Next(b));
    out.push_back(std::move(b));
  }
  return out;
}

// A TSO super-packet as the kernel hands it over: full lengths, partial
// transport checksum (the pseudo-header sum of the whole).
Bytes superPacket(const TCPSpec& spec, const Bytes& payload, GSOInfo& info, uint16_t mss) {
  Bytes p = tcp(spec, payload);
  const size_t ih = spec.v6 ? 40 : 20;
  // The field sits 16 bytes into the TCP header. A junk value makes sure that the code under test
  // computes the checksum afresh and does not build on what it finds there.
  put16(p.data() + ih + 16, 0xdead);  // whatever the sender left there
  // The values after the checksum flag are where summing starts, the offset of the checksum field
  // from there, the length of all headers and the segment size. IPv4 with 12 bytes of options
  // gives 20, 16 and 52.
  info = GSOInfo{spec.v6 ? GSOType::TCPv6 : GSOType::TCPv4, true, static_cast<uint16_t>(ih), 16,
                 static_cast<uint16_t>(ih + 20 + spec.options.size()), mss};
  return p;
}

// Reduces a plan to the packet indexes of each group, in the order Plan returns them, so that
// tests can compare plain lists.
std::vector<std::vector<uint32_t>> plan(Coalescer& c, const std::vector<Bytes>& pkts) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  std::vector<std::vector<uint32_t>> out;
  for (const auto& g : c.Plan(spans)) out.push_back(g.members);
  return out;
}

TEST(ChecksumTest, MatchesReferenceForAllLengthsAndChains) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2.
  EXPECT_EQ(Sum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0xddf2u);
  // A well-known IPv4 header with its checksum b861.
  const Bytes hdr{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Finish(Sum(hdr)), 0xb861);
  // The lengths lie on and around 8, 32, 64 and 65536, where a summing loop with wide steps or
  // chunks passes to its remainder. Odd lengths cover the last lone byte, which counts as the high
  // half of a word.
  for (size_t n : {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 64, 65, 1379, 1380, 1500, 65535, 65536, 65601, 200001}) {
    const Bytes data = randomBytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(Finish(Sum(data)), naiveChecksum(data)) << n;
    // The copying variant sums alike and copies every byte, at any alignment.
    Bytes copy(n + 3, 0xee);
    EXPECT_EQ(Finish(CopyAndSum(copy.data() + 3, data)), naiveChecksum(data)) << n;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), copy.begin() + 3)) << n;
    if (n >= 10) {
      // An even first part chained with the rest sums like the whole.
      const uint32_t head = Sum({data.data(), 10});
      EXPECT_EQ(Finish(Sum({data.data() + 10, n - 10}, head)), naiveChecksum(data)) << n;
    }
  }
  // Sums that carry beyond 16 bits many times fold correctly, also across
  // the summing loop's 64 KiB chunks.
  for (size_t n : {4096, 65536, 200001}) EXPECT_EQ(Finish(Sum(Bytes(n, 0xff))), naiveChecksum(Bytes(n, 0xff))) << n;
}

TEST(SegmenterTest, CutsTCPSuperPacketsIntoValidSegments) {
  // The segment count is the payload divided by the segment size, rounded up: 5000 at 1400 gives
  // three full segments and one of 800, and 3001 at 1000 leaves a tail of a single byte.
  struct Case {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t mss;
    size_t segments;
  } cases[] = {
      {"v4 with short tail", false, 5000, 1400, 4},
      {"v4 exact multiple", false, 4200, 1400, 3},
      {"v6 with short tail", true, 3001, 1000, 4},
      {"v4 single segment", false, 900, 1400, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPSpec spec;
    spec.v6 = c.v6;
    // Zero is 4096 bytes away, so in the 5000-byte case the fourth segment, at offset 4200, starts
    // at sequence number 0x68.
    spec.seq = 0xfffff000;  // wraps within the packet
    spec.flags = kTCPFlagACK | kTCPFlagPSH | kTCPFlagFIN | kTCPFlagCWR;
    spec.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
    const Bytes payload = randomBytes(c.payload, 7);
    GSOInfo info;
    const Bytes super = superPacket(spec, payload, info, c.mss);
    const auto segs = split(super, info);
    ASSERT_EQ(segs.size(), c.segments);
    // 32 is the TCP header of 20 bytes plus the 12 bytes of options, which are repeated in every
    // segment.
    const size_t ih = c.v6 ? 40 : 20, hl = ih + 32;
    size_t at = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      const Bytes& s = segs[i];
      const size_t len = std::min<size_t>(c.mss, c.payload - at);
      ASSERT_EQ(s.size(), hl + len) << i;
      EXPECT_TRUE(checksumsValid(s)) << i;
      EXPECT_EQ(Bytes(s.begin() + static_cast<long>(hl), s.end()),
                Bytes(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + len)));
      // The IPv6 length field leaves out the 40-byte header, while the IPv4 one counts the whole
      // packet. IPv4 segments also need identifications that go up by one from that of the
      // super-packet.
      if (c.v6) {
        EXPECT_EQ(get16(s.data() + 4), s.size() - 40);
      } else {
        EXPECT_EQ(get16(s.data() + 2), s.size());
        EXPECT_EQ(get16(s.data() + 4), static_cast<uint16_t>(0x1234 + i));
      }
      EXPECT_EQ(get32(s.data() + ih + 4), static_cast<uint32_t>(spec.seq + at));
      const bool last = i + 1 == segs.size();
      // ACK is on every segment. PSH and FIN belong to the end of the data and go on the last one
      // only, CWR on the first only. With a single segment, that one carries them all.
      EXPECT_EQ(s[ih + 13], (kTCPFlagACK | (last ? kTCPFlagPSH | kTCPFlagFIN : 0) | (i == 0 ? kTCPFlagCWR : 0)));
      EXPECT_EQ(Bytes(s.begin() + static_cast<long>(ih + 20), s.begin() + static_cast<long>(hl)), spec.options);
      at += len;
    }
  }
}

TEST(WholeTcpTest, FinishesTCPSuperPacketsOrLeavesThemForCutting) {
  struct Case {
    const char* name;
    bool v6;
    size_t payload;
    // Runs on the finished super-packet, so lengths and header bytes can be made wrong without the
    // builder putting them right. Null leaves the packet as it is.
    std::function<void(Bytes&)> spoil;  // applied after the super-packet is made
    // False means the packet cannot go out as one: its length does not fit the 16-bit field, or
    // its headers are not plain IP followed by a complete TCP header. In the longest IPv6 case the
    // 32 bytes of TCP header and the payload add up to exactly 65535, which still fits.
    bool finished;
  } cases[] = {
      {"v4 with options", false, 60000, nullptr, true},
      {"v6", true, 3001, nullptr, true},
      {"v4, length field left zero", false, 20000, [](Bytes& p) { put16(p.data() + 2, 0); }, true},
      {"v6 at the longest payload", true, 65535 - 32, nullptr, true},
      {"v4 beyond 65535 bytes", false, 65600, nullptr, false},
      {"v6 with an extension header", true, 3000, [](Bytes& p) { p[6] = 0; }, false},
      {"v4 UDP", false, 3000, [](Bytes& p) { p[9] = 17; }, false},
      {"TCP header cut short", false, 0, [](Bytes& p) { p.resize(30); }, false},
      {"v6 header cut short", true, 0, [](Bytes& p) { p.resize(30); }, false},
      {"a few bytes", false, 0, [](Bytes& p) { p.resize(3); }, false},
      {"TCP data offset below 5 words", false, 100, [](Bytes& p) { p[20 + 12] = 0x40; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPSpec spec;
    spec.v6 = c.v6;
    spec.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    const Bytes payload = randomBytes(c.payload, 11);
    GSOInfo info;
    Bytes p = superPacket(spec, payload, info, 1400);
    if (c.spoil) c.spoil(p);
    // Taken after spoiling, so that a refused packet can be compared with what was handed in. It
    // must be unchanged, since the caller still has to cut it or deal with it in another way.
    const Bytes before = p;
    ASSERT_EQ(FinishWholeTcp(p), c.finished);
    if (!c.finished) {
      EXPECT_EQ(p, before);
      continue;
    }
    EXPECT_EQ(p.size(), before.size());
    // The length field is checked against the real size, which also covers the case that starts
    // with zero there.
    EXPECT_EQ(c.v6 ? get16(p.data() + 4) : get16(p.data() + 2), c.v6 ? p.size() - 40 : p.size());
    EXPECT_TRUE(checksumsValid(p));
    const size_t hl = (c.v6 ? 40 : 20) + 32;
    EXPECT_EQ(Bytes(p.begin() + static_cast<long>(hl), p.end()), payload);
  }
}

TEST(SegmenterTest, CutsUDPSuperPacketsAndKeepsTheRestForLater) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    const Bytes payload = randomBytes(2500, 3);
    Bytes super = udp(v6, payload);
    const size_t ih = v6 ? 40 : 20;
    Segmenter s;
    // In UDP the checksum field is 6 bytes into an 8-byte header. 2500 bytes at 1000 each make
    // segments of 1000, 1000 and 500.
    ASSERT_TRUE(s.Reset(super, GSOInfo{GSOType::UDP, true, static_cast<uint16_t>(ih), 6,
                                       static_cast<uint16_t>(ih + 8), 1000})
                    .ok());
    // One segment at a time, as a reader with a single free buffer takes them.
    std::vector<Bytes> got;
    // The segmenter keeps its position between calls. The limit of five turns a segmenter that
    // does not finish into a failed count instead of an endless loop.
    for (int call = 0; call < 5 && !s.Done(); ++call) {
      Bytes b(1500);
      b.resize(s.Next(b));
      got.push_back(b);
    }
    ASSERT_EQ(got.size(), 3u);
    Bytes spare(1500);
    // Once everything has been handed out, a further call writes nothing and returns 0.
    EXPECT_EQ(s.Next(spare), 0u);
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t len = i < 2 ? 1000 : 500;
      ASSERT_EQ(got[i].size(), ih + 8 + len);
      // The UDP length field counts its own 8-byte header, so the segments carry 1008, 1008 and
      // 508.
      EXPECT_EQ(get16(got[i].data() + ih + 4), 8 + len);
      EXPECT_TRUE(checksumsValid(got[i])) << i;
      EXPECT_EQ(Bytes(got[i].begin() + static_cast<long>(ih + 8), got[i].end()),
                Bytes(payload.begin() + static_cast<long>(i * 1000), payload.begin() + static_cast<long>(i * 1000 + len)));
    }
  }
}

TEST(SegmenterTest, RefusesHeadersThatDoNotMatch) {
  TCPSpec v4;
  const Bytes p4 = tcp(v4, randomBytes(100, 1));
  TCPSpec v6spec;
  v6spec.v6 = true;
  const Bytes p6 = tcp(v6spec, randomBytes(100, 1));
  // The rows start from values that fit the packet, 20, 16, 40 for IPv4 or 40, 16, 60 for IPv6,
  // and break one thing, so that a refusal points to that one check.
  struct Case {
    const char* name;
    Bytes packet;
    GSOInfo info;
  } cases[] = {
      {"no segmentation", p4, GSOInfo{GSOType::None, true, 20, 16, 40, 50}},
      {"segment size zero", p4, GSOInfo{GSOType::TCPv4, true, 20, 16, 40, 0}},
      {"IPv4 packet as TCPv6", p4, GSOInfo{GSOType::TCPv6, true, 20, 16, 40, 50}},
      {"IPv6 packet as TCPv4", p6, GSOInfo{GSOType::TCPv4, true, 40, 16, 60, 50}},
      {"checksum start inside the IPv4 header", p4, GSOInfo{GSOType::TCPv4, true, 16, 16, 40, 50}},
      {"checksum start inside the IPv6 header", p6, GSOInfo{GSOType::TCPv6, true, 30, 16, 60, 50}},
      {"truncated TCP header", Bytes(p4.begin(), p4.begin() + 30), GSOInfo{GSOType::TCPv4, true, 20, 16, 40, 50}},
      {"empty", Bytes{}, GSOInfo{GSOType::TCPv4, true, 20, 16, 40, 50}},
  };
  for (const auto& c : cases) {
    Segmenter s;
    EXPECT_FALSE(s.Reset(c.packet, c.info).ok()) << c.name;
    // After a refusal there must be nothing left to hand out, so a loop that runs until Done, like
    // the one in split, ends at once.
    EXPECT_TRUE(s.Done()) << c.name;
  }
}

TEST(SegmenterTest, CompletesPartialChecksums) {
  for (bool v6 : {false, true}) {
    TCPSpec spec;
    spec.v6 = v6;
    const Bytes good = tcp(spec, randomBytes(333, 9));
    const size_t ih = v6 ? 40 : 20;
    // The sender leaves the pseudo-header sum in the field.
    Bytes partial = good;
    const size_t l4 = good.size() - ih;
    // The length in the pseudo-header is that of the TCP header and payload together, without the
    // IP header.
    const uint32_t ph = PacketPseudoHeaderSum(good.data(), v6, kProtoTCP, l4);
    // The sum is stored as it is, not inverted. Since the field lies within the summed bytes,
    // summing the TCP part then brings in the pseudo-header without a separate step.
    put16(partial.data() + ih + 16, static_cast<uint16_t>(Combine(ph, 0)));
    ASSERT_TRUE(CompleteChecksum(partial, static_cast<uint16_t>(ih), 16));
    EXPECT_EQ(partial, good);
    // With summing set to start at the last byte, the checksum field 16 bytes further on would lie
    // outside the packet, so the call has to refuse.
    EXPECT_FALSE(CompleteChecksum(partial, static_cast<uint16_t>(partial.size() - 1), 16));
  }
}

TEST(CoalescerTest, JoinsInOrderSegmentsAndCutsBackToTheSamePackets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    std::vector<Bytes> pkts;
    TCPSpec spec;
    spec.v6 = v6;
    spec.options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8};
    for (int i = 0; i < 5; ++i) {
      // PSH may only be on the last segment, because it closes a group; on an earlier one it would
      // split the five.
      spec.flags = kTCPFlagACK | (i == 4 ? kTCPFlagPSH : 0);
      // Likewise only the last segment may be shorter. The rest must have the same size, as
      // cutting knows just one segment size.
      pkts.push_back(tcp(spec, randomBytes(i == 4 ? 700 : 1300, static_cast<uint32_t>(i))));
      spec.seq += i == 4 ? 700 : 1300;
      ++spec.id;
    }
    Coalescer c;
    ASSERT_EQ(plan(c, pkts), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3, 4}}));
    std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
    Bytes out(Coalescer::kMaxBytes);
    GSOInfo info;
    // Build writes the super-packet of group 0 into the buffer, fills info and returns the length
    // used. The buffer has the largest size a group can reach, and is cut down afterwards.
    out.resize(c.Build(0, spans, out, info));
    EXPECT_EQ(info.type, v6 ? GSOType::TCPv6 : GSOType::TCPv4);
    // This is the size of the full segments, not of the 700-byte tail.
    EXPECT_EQ(info.gsoSize, 1300);
    EXPECT_TRUE(info.needsCsum);
    // Finished, the super-packet is one valid packet ...
    Bytes whole = out;
    ASSERT_TRUE(CompleteChecksum(whole, info.csumStart, info.csumOffset));
    EXPECT_TRUE(checksumsValid(whole));
    // ... and cut again it gives back exactly what was joined.
    EXPECT_EQ(split(out, info), pkts);
  }
}

TEST(CoalescerTest, KeepsApartWhatMustNotBeJoined) {
  // Five 1000-byte segments of one flow; each case changes some of them.
  struct Case {
    const char* name;
    // Changes the header fields and payload lengths before the packets are built, so the checksums
    // match the changed values.
    std::function<void(std::vector<TCPSpec>&, std::vector<size_t>&)> change;
    std::vector<std::vector<uint32_t>> groups;
    // Changes the built packets, whose checksums then no longer hold. Such a packet stays alone
    // and also parts its neighbours, since the data after it no longer follows on from the group
    // before it.
    std::function<void(std::vector<Bytes>&)> after = nullptr;
  } cases[] = {
      {"all joined", [](auto&, auto&) {}, {{0, 1, 2, 3, 4}}},
      {"a shorter segment ends the group", [](auto&, auto& len) { len[2] = 500; }, {{0, 1, 2}, {3, 4}}},
      {"a longer segment starts a new one", [](auto&, auto& len) { len[1] = 900; len[2] = 1000; },
       {{0, 1}, {2, 3, 4}}},
      {"PSH ends the group", [](auto& s, auto&) { s[1].flags |= kTCPFlagPSH; }, {{0, 1}, {2, 3, 4}}},
      {"a gap in sequence numbers", [](auto& s, auto&) { for (int i = 3; i < 5; ++i) s[i].seq += 1; },
       {{0, 1, 2}, {3, 4}}},
      {"FIN, SYN, RST, URG, ECE and CWR stay alone",
       [](auto& s, auto&) { s[1].flags |= kTCPFlagFIN; s[2].flags = kTCPFlagSYN | kTCPFlagACK;
                            s[3].flags |= kTCPFlagECE; s[4].flags |= kTCPFlagCWR; },
       {{0}, {1}, {2}, {3}, {4}}},
      {"another ack number", [](auto& s, auto&) { s[2].ack += 1; }, {{0, 1}, {2}, {3, 4}}},
      {"another window", [](auto& s, auto&) { s[4].window = 1; }, {{0, 1, 2, 3}, {4}}},
      {"other options", [](auto& s, auto&) { s[3].options = {1, 1, 1, 1}; }, {{0, 1, 2}, {3}, {4}}},
      {"another flow in between",
       [](auto& s, auto&) { s[1].srcLast = 2; s[3].srcLast = 2; s[3].seq = s[1].seq + 1000;
                            // Packets 0, 2 and 4 get sequence numbers 1000, 2000 and 3000, and
                            // packets 1 and 3 get 2000 and 3000 in a flow of their own. Groups of
                            // different flows can thus be open side by side. The second flow has
                            // identifications 0x1235 and 0x1237 and is joined all the same.
                            s[2].seq = s[1].seq; s[4].seq = s[1].seq + 1000; s[2].id = 0x1235; s[4].id = 0x1236; },
       {{0, 2, 4}, {1, 3}}},
      {"non-DF with ids out of step", [](auto& s, auto&) { for (auto& x : s) x.df = false; s[2].id = 9; },
       {{0, 1}, {2}, {3, 4}}},
      {"DF with a fixed id", [](auto& s, auto&) { for (auto& x : s) x.id = 0; }, {{0, 1, 2, 3, 4}}},
      {"no payload", [](auto&, auto& len) { len[2] = 0; }, {{0, 1}, {2}, {3, 4}}},
      {"bad TCP checksum", [](auto&, auto&) {}, {{0, 1}, {2}, {3, 4}},
       [](std::vector<Bytes>& p) { p[2].back() ^= 1; }},
      {"bad IPv4 header checksum", [](auto&, auto&) {}, {{0, 1}, {2}, {3, 4}},
       [](std::vector<Bytes>& p) { p[2][10] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCPSpec> specs(5);
    std::vector<size_t> lens(5, 1000);
    for (size_t i = 0; i < 5; ++i) {
      // The starts stay 1000 apart even when a case shortens a segment. With packet 2 cut to 500
      // bytes, its data ends at 3500 while packet 3 starts at 4000.
      specs[i].seq = static_cast<uint32_t>(1000 + i * 1000);
      specs[i].id = static_cast<uint16_t>(0x1234 + i);
    }
    c.change(specs, lens);
    // Sequence numbers follow the (possibly changed) lengths unless a case set them.
    std::vector<Bytes> pkts;
    for (size_t i = 0; i < 5; ++i) pkts.push_back(tcp(specs[i], randomBytes(lens[i], static_cast<uint32_t>(i))));
    if (c.after) c.after(pkts);
    Coalescer co;
    // The comparison includes order: groups stand in the order of their first packets, and the
    // members of each in order of arrival.
    EXPECT_EQ(plan(co, pkts), c.groups);
  }
}

TEST(CoalescerTest, CapsSegmentsAndBytesAndLeavesOtherTrafficAlone) {
  Coalescer co;
  // Sends one unbroken flow of equal segments through the shared coalescer and returns the group
  // sizes, so that only the limits can split it.
  auto run = [&](size_t count, size_t len) {
    std::vector<Bytes> pkts;
    TCPSpec spec;
    for (size_t i = 0; i < count; ++i) {
      pkts.push_back(tcp(spec, randomBytes(len, static_cast<uint32_t>(i))));
      spec.seq += static_cast<uint32_t>(len);
      ++spec.id;
    }
    std::vector<size_t> sizes;
    for (const auto& g : plan(co, pkts)) sizes.push_back(g.size());
    return sizes;
  };
  // A group holds at most 64 segments, which leaves 6 of the 70 for a second one.
  EXPECT_EQ(run(70, 100), (std::vector<size_t>{64, 6}));
  // 40 header bytes + 46 * 1400 fits in 65535, a 47th segment would not.
  EXPECT_EQ(run(50, 1400), (std::vector<size_t>{46, 4}));
  // The plan is rebuilt from scratch on every call.
  EXPECT_EQ(run(3, 100), (std::vector<size_t>{3}));

  // Two UDP packets, an IPv4 start of just 2 bytes, an empty packet and one with version 7. None
  // can be joined, yet each must appear in a group of its own, or it would be lost to a caller who
  // sends what the plan lists.
  std::vector<Bytes> other{udp(false, randomBytes(100, 1)), udp(true, randomBytes(100, 2)), Bytes{0x45, 0},
                           Bytes{}, Bytes(40, 0x70)};
  EXPECT_EQ(plan(co, other), (std::vector<std::vector<uint32_t>>{{0}, {1}, {2}, {3}, {4}}));
}

// The check a caller makes while a packet is still in its cache, and the
// plan taking its word: a packet marked checked is not summed again, so the
// mark decides whether a damaged one is joined.
TEST(CoalescerTest, TcpChecksumCheckAndTheCallersWord) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    TCPSpec spec;
    spec.v6 = v6;
    const Bytes good = tcp(spec, randomBytes(1000, 1));
    // A packet passes only if it is whole TCP over IP and its size agrees with its IP length; a
    // byte too many or too few fails. A pure ACK passes although it has no payload and would not
    // be joined.
    const struct {
      const char* name;
      Bytes packet;
      bool holds;
    } cases[] = {
        {"valid", good, true},
        {"payload byte flipped", [&] { Bytes b = good; b.back() ^= 1; return b; }(), false},
        {"pure ACK", tcp(spec, {}), true},
        {"odd length", tcp(spec, randomBytes(333, 2)), true},
        {"UDP", udp(v6, randomBytes(100, 3)), false},
        {"longer than its IP length", [&] { Bytes b = good; b.push_back(0); return b; }(), false},
        {"truncated", Bytes(good.begin(), good.end() - 1), false},
        {"not IP", Bytes(60, 0x10), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Coalescer::TcpChecksumHolds(c.packet), c.holds) << c.name;

    std::vector<Bytes> pkts;
    for (int i = 0; i < 3; ++i) {
      pkts.push_back(tcp(spec, randomBytes(1000, static_cast<uint32_t>(10 + i))));
      spec.seq += 1000;
      ++spec.id;
    }
    // Damages the middle packet after its checksum was made. The third is intact, but it cannot
    // join the first without the 1000 bytes in between.
    pkts[1].back() ^= 1;
    std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
    Coalescer c;
    // Marks go by packet index, and the list may be shorter than the packets: one without an entry
    // counts as not checked.
    auto groups = [&](std::vector<uint8_t> checked) {
      std::vector<std::vector<uint32_t>> out;
      for (const auto& g : c.Plan(spans, checked)) out.push_back(g.members);
      return out;
    };
    using Groups = std::vector<std::vector<uint32_t>>;
    EXPECT_EQ(groups({}), (Groups{{0}, {1}, {2}})) << "summed: the damaged one stays apart";
    EXPECT_EQ(groups({1, 0}), (Groups{{0}, {1}, {2}})) << "an unmarked packet is still summed";
    // A wrong mark is not noticed here: the damaged packet becomes part of the super-packet.
    // Callers may therefore set a mark only after TcpChecksumHolds, or an equal check, has passed.
    EXPECT_EQ(groups({1, 1, 1}), (Groups{{0, 1, 2}})) << "marked: taken at the caller's word";
  }
}

}  // namespace
}  // namespace tavrio::tun::offload
