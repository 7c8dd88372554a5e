// The TUN inbound's packet reading and address translation: rewritten
// packets must carry checksums a receiver accepts (compared with a full
// recomputation), and the translation must find each flow again both ways.
#include <gtest/gtest.h>

#include "proxycore/inbound/flow_nat.h"
#include "proxycore/inbound/packet.h"
#include "tun/offload/checksum.h"

namespace tavrio::proxycore {
namespace {

using tun::offload::Finish;
using tun::offload::Load16;
using tun::offload::PacketPseudoHeaderSum;
using tun::offload::Sum;

netcfg::IPAddr A(const char* s) { return *netcfg::IPAddr::Parse(s); }
Endpoint E(const char* s, uint16_t port) { return Endpoint{A(s), port}; }

// A TCP packet (20-byte header, `payload` bytes) with correct checksums,
// built by hand so the test does not trust the code under test.
std::vector<uint8_t> Tcp(const FlowKey& f, uint8_t flags, size_t payload) {
  const bool v4 = f.src.addr.family == AF_INET;
  const size_t ip = v4 ? 20 : 40, tl = 20 + payload;
  std::vector<uint8_t> p(ip + tl);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>((ip + tl) >> 8);
    p[3] = static_cast<uint8_t>(ip + tl);
    p[8] = 64;
    p[9] = packet::kTCP;
    std::copy_n(f.src.addr.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(f.dst.addr.bytes.begin(), 4, p.begin() + 16);
    const uint16_t c = Finish(Sum({p.data(), 20}));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(tl >> 8);
    p[5] = static_cast<uint8_t>(tl);
    p[6] = packet::kTCP;
    p[7] = 64;
    std::copy_n(f.src.addr.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(f.dst.addr.bytes.begin(), 16, p.begin() + 24);
  }
  uint8_t* t = p.data() + ip;
  t[0] = static_cast<uint8_t>(f.src.port >> 8);
  t[1] = static_cast<uint8_t>(f.src.port);
  t[2] = static_cast<uint8_t>(f.dst.port >> 8);
  t[3] = static_cast<uint8_t>(f.dst.port);
  t[12] = 5 << 4;
  t[13] = flags;
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(i * 7 + 1);
  const uint16_t c = Finish(Sum({t, tl}, PacketPseudoHeaderSum(p.data(), !v4, packet::kTCP, tl)));
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return p;
}

// Checksums verify when the sum over the covered bytes is all ones.
void ExpectValidChecksums(const std::vector<uint8_t>& p) {
  auto v = packet::Parse(p);
  ASSERT_TRUE(v.has_value());
  const bool v4 = p[0] >> 4 == 4;
  if (v4) {
    EXPECT_EQ(Finish(Sum({p.data(), 20})), 0) << "IPv4 header checksum";
  }
  const uint8_t* t = p.data() + v->ipHeaderLen;
  EXPECT_EQ(
      Finish(Sum({t, v->transportLen}, PacketPseudoHeaderSum(p.data(), !v4, v->protocol, v->transportLen))),
      0)
      << "transport checksum";
}

TEST(PacketTest, RewriteKeepsChecksumsValid) {
  struct Case {
    const char* name;
    FlowKey from, to;
    size_t payload;
  };
  const Case cases[] = {
      {"v4 even payload",
       {E("198.18.0.1", 40000), E("203.0.113.10", 443)},
       {E("198.18.0.1", 1024), E("198.18.0.2", 1)},
       100},
      {"v4 odd payload",
       {E("10.1.2.3", 65535), E("255.254.253.252", 1)},
       {E("10.1.2.3", 65534), E("0.0.0.1", 65535)},
       33},
      {"v6",
       {E("fdfe:dcba:9876::1", 50000), E("2001:db8::ffff", 80)},
       {E("fdfe:dcba:9876::1", 2000), E("fdfe:dcba:9876::2", 1)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Tcp(c.from, packet::kAck, c.payload);
    auto v = packet::Parse(p);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->flow, c.from);
    packet::Rewrite(p, *v, c.to);
    auto after = packet::Parse(p);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->flow, c.to);
    ExpectValidChecksums(p);
  }
}

TEST(PacketTest, BuiltUdpIsValidAndParsesBack) {
  for (const FlowKey& f : {FlowKey{E("203.0.113.20", 53), E("198.18.0.1", 40000)},
                           FlowKey{E("2001:db8::1", 9999), E("fdfe:dcba:9876::1", 1234)}}) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    auto p = packet::BuildUdp(f, payload);
    auto v = packet::Parse(p);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->protocol, packet::kUDP);
    EXPECT_EQ(v->flow, f);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + static_cast<ptrdiff_t>(v->payloadOffset), p.end()), payload);
    ExpectValidChecksums(p);
  }
}

TEST(PacketTest, RefusesWhatItCannotHandle) {
  const FlowKey f{E("10.0.0.1", 1000), E("10.0.0.2", 80)};
  auto good = Tcp(f, packet::kSyn, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  };
  auto fragment = good;
  fragment[6] = 0x20;  // more fragments
  auto truncated = good;
  truncated.resize(30);
  auto icmp = good;
  icmp[9] = 1;
  auto badOffset = good;
  badOffset[20 + 12] = 0x20;  // data offset 8 bytes, shorter than a header
  const Case cases[] = {{"fragment", fragment},
                        {"truncated", truncated},
                        {"icmp", icmp},
                        {"bad data offset", badOffset},
                        {"empty", {}}};
  for (const auto& c : cases) EXPECT_FALSE(packet::Parse(c.pkt).has_value()) << c.name;
}

class FlowNatTest : public ::testing::Test {
 protected:
  FlowNat nat_{A("198.18.0.2"), A("fdfe:dcba:9876::2"), 1};
  FlowNat::Clock::time_point now_ = FlowNat::Clock::now();

  // Sends a packet of `f` to the stack; the flow it became, or nothing.
  std::optional<FlowKey> ToStack(const FlowKey& f, uint8_t flags) {
    auto p = Tcp(f, flags, 10);
    auto v = packet::Parse(p);
    if (!nat_.ToStack(p, *v, now_)) return std::nullopt;
    ExpectValidChecksums(p);
    return packet::Parse(p)->flow;
  }
};

TEST_F(FlowNatTest, FlowsAreFoundAgainBothWays) {
  const FlowKey a{E("198.18.0.1", 40000), E("203.0.113.10", 443)};
  const FlowKey b{E("198.18.0.1", 40000), E("203.0.113.11", 443)};  // same source port, other destination
  EXPECT_FALSE(ToStack(a, packet::kAck).has_value()) << "only a SYN starts a flow";
  auto ta = ToStack(a, packet::kSyn);
  auto tb = ToStack(b, packet::kSyn);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->dst, E("198.18.0.2", 1));
  EXPECT_EQ(ta->src.addr, a.src.addr);
  EXPECT_NE(ta->src.port, tb->src.port) << "each flow has its own key";
  EXPECT_EQ(ToStack(a, packet::kAck), ta) << "later packets use the same key";

  // The stack's answer goes back as if from the original destination.
  auto reply = Tcp(FlowKey{ta->dst, ta->src}, packet::kSyn | packet::kAck, 0);
  ASSERT_TRUE(nat_.FromStack(reply, *packet::Parse(reply)));
  EXPECT_EQ(packet::Parse(reply)->flow, (FlowKey{a.dst, a.src}));
  ExpectValidChecksums(reply);

  EXPECT_EQ(nat_.Accepted(AF_INET, ta->src.port), a);
  EXPECT_FALSE(nat_.Accepted(AF_INET, ta->src.port).has_value()) << "accepted once";
  EXPECT_FALSE(nat_.Accepted(AF_INET6, ta->src.port).has_value()) << "keys are per family";
}

TEST_F(FlowNatTest, ClosedFlowsLingerThenGo) {
  const FlowKey a{E("198.18.0.1", 40001), E("203.0.113.10", 80)};
  auto t1 = ToStack(a, packet::kSyn);
  ASSERT_TRUE(t1);
  ASSERT_TRUE(nat_.Accepted(AF_INET, t1->src.port));
  nat_.Closed(AF_INET, t1->src.port, now_);
  // The stack may still be sending what it had queued, then its FIN: that
  // goes out on the old key, and the application's acknowledgements and
  // its last FIN still come in on it (dropping them stalled the tail of a
  // transfer for good).
  auto late = Tcp(FlowKey{t1->dst, t1->src}, packet::kAck, 0);
  EXPECT_TRUE(nat_.FromStack(late, *packet::Parse(late)));
  EXPECT_EQ(ToStack(a, packet::kAck), t1);
  EXPECT_EQ(ToStack(a, packet::kFin | packet::kAck), t1);
  // The same flow opened again gets a new key, which its later packets use.
  auto t2 = ToStack(a, packet::kSyn);
  ASSERT_TRUE(t2);
  EXPECT_NE(t2->src.port, t1->src.port);
  EXPECT_EQ(ToStack(a, packet::kAck), t2);

  nat_.Expire(now_ + FlowNat::kClosedLinger + std::chrono::seconds(1));
  late = Tcp(FlowKey{t1->dst, t1->src}, packet::kAck, 0);
  EXPECT_FALSE(nat_.FromStack(late, *packet::Parse(late))) << "gone after its linger";
  EXPECT_EQ(nat_.Size(), 0u) << "the pending second flow expired too";
}

TEST_F(FlowNatTest, ForeignStackPacketsAreDropped) {
  const FlowKey a{E("198.18.0.1", 40002), E("203.0.113.10", 80)};
  auto t = ToStack(a, packet::kSyn);
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    FlowKey flow;
  };
  const Case cases[] = {
      {"unknown key", {t->dst, {t->src.addr, static_cast<uint16_t>(t->src.port + 1)}}},
      {"other port of the stack", {{t->dst.addr, 2}, t->src}},
      {"other application address", {t->dst, {A("198.18.0.9"), t->src.port}}},
  };
  for (const auto& c : cases) {
    auto p = Tcp(c.flow, packet::kAck, 0);
    EXPECT_FALSE(nat_.FromStack(p, *packet::Parse(p))) << c.name;
  }
}

}  // namespace
}  // namespace tavrio::proxycore
