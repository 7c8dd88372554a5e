/*
 * Compares encoded request headers and UDP frames with bytes laid out by hand, and feeds the two
 * decoders their input in pieces, as a stream may deliver it. Both keep state between Feed calls:
 * the response parser reports how many bytes belonged to the header, so the rest can be taken as
 * payload, and the deframer hands out whole datagrams through Next.
 */
#include "proxycore/wire/vless_codec.h"

#include <gtest/gtest.h>

namespace tavrio::proxycore::wire {
namespace {

const std::array<uint8_t, 16> kUUID = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                       0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// The 21 bytes before the address: version 0, the UUID, an addons length of 0, the command and the
// port, high byte first (443 is 0x01 0xbb).
std::vector<uint8_t> prefix(uint8_t cmd, uint16_t port) {
  std::vector<uint8_t> v{0};
  v.insert(v.end(), kUUID.begin(), kUUID.end());
  v.insert(v.end(), {0, cmd, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return v;
}

TEST(VLESSCodecTest, RequestHeaderPerAddressType) {
  struct Case {
    std::string host;
    VLESSCommand cmd;
    uint16_t port;
    std::vector<uint8_t> tail;  // address type and address
  };
  // The host's text decides the type: 1 for IPv4, 2 for a name, 3 for IPv6. Only a name carries a
  // length byte, 11 for example.com.
  const Case cases[] = {
      {"10.1.2.3", VLESSCommand::TCP, 443, {1, 10, 1, 2, 3}},
      {"example.com", VLESSCommand::UDP, 53, {2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
      {"2001:db8::1",
       VLESSCommand::TCP,
       0xabcd,
       {3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto got = EncodeVLESSRequest(kUUID, c.cmd, c.host, c.port);
    ASSERT_TRUE(got.ok()) << c.host;
    auto want = prefix(static_cast<uint8_t>(c.cmd), c.port);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*got, want) << c.host;
  }
  EXPECT_FALSE(EncodeVLESSRequest(kUUID, VLESSCommand::TCP, std::string(""), 1).ok());
  // The length byte limits a name to 255 characters.
  EXPECT_FALSE(EncodeVLESSRequest(kUUID, VLESSCommand::TCP, std::string(256, 'a'), 1).ok());
  EXPECT_TRUE(EncodeVLESSRequest(kUUID, VLESSCommand::TCP, std::string(255, 'a'), 1).ok());
  EXPECT_FALSE(EncodeVLESSRequest(kUUID, VLESSCommand::TCP, std::vector<uint8_t>{1, 2, 3}, 1).ok());
}

TEST(VLESSCodecTest, ResponseHeaderInEveryPieceSize) {
  // Version 0, three bytes of addons, then payload "hi".
  const std::vector<uint8_t> wire = {0, 3, 9, 9, 9, 'h', 'i'};
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    VLESSResponseParser p;
    std::string payload;
    for (size_t off = 0; off < wire.size(); off += piece) {
      std::span<const uint8_t> in(wire.data() + off, std::min(piece, wire.size() - off));
      auto used = p.Feed(in);
      ASSERT_TRUE(used.ok()) << piece;
      // With pieces of 3, the second piece is 9, 9, 'h': Feed takes two bytes and leaves 'h'. The
      // third piece comes after the header, so Feed must take nothing and 'i' is all payload.
      if (p.Done()) payload.append(in.begin() + *used, in.end());
    }
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(payload, "hi") << "piece size " << piece;
  }
  VLESSResponseParser empty;
  const uint8_t bare[] = {0, 0};
  EXPECT_EQ(*empty.Feed(bare), 2u);
  EXPECT_TRUE(empty.Done());
}

TEST(VLESSCodecTest, WrongResponseVersionIsRefusedForGood) {
  VLESSResponseParser p;
  const uint8_t wrong[] = {1, 0};
  auto r = p.Feed(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "vless: unexpected response version 1");
  // Even a valid header is refused after the first error.
  const uint8_t good[] = {0, 0};
  EXPECT_FALSE(p.Feed(good).ok());
  EXPECT_FALSE(p.Done());
}

TEST(VLESSCodecTest, UDPFramesSurviveArbitrarySplits) {
  std::vector<uint8_t> stream;
  // The empty payload must come out as a datagram of its own, not be mistaken for missing data.
  const std::vector<std::vector<uint8_t>> payloads = {{1, 2, 3}, {}, std::vector<uint8_t>(300, 7)};
  for (const auto& p : payloads) {
    auto f = FrameVLESSUDP(p);
    ASSERT_TRUE(f.ok());
    stream.insert(stream.end(), f->begin(), f->end());
  }
  // The first frame takes 2 + 3 bytes and the second 2, so the third one's length stands at offset
  // 7.
  EXPECT_EQ(stream[7], 0x01) << "300 is sent big-endian";
  EXPECT_EQ(stream[8], 0x2c);
  VLESSUDPDeframer d;
  std::vector<std::vector<uint8_t>> got;
  for (size_t off = 0; off < stream.size(); off += 5) {
    d.Feed(std::span<const uint8_t>(stream.data() + off, std::min<size_t>(5, stream.size() - off)));
    while (auto p = d.Next()) got.push_back(*p);
  }
  EXPECT_EQ(got, payloads);
  EXPECT_EQ(d.Pending(), 0u);
  // One byte more than a 16-bit length can express.
  EXPECT_FALSE(FrameVLESSUDP(std::vector<uint8_t>(65536)).ok());
}

}  // namespace
}  // namespace tavrio::proxycore::wire
