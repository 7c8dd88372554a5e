/*
 * Tests how padded messages are told apart and how padding and type values are put on. The
 * classifier takes a datagram's size, the configured paddings and the header ranges, and reports
 * the kind with the number of prefix bytes to strip. The other helpers work on the sending side:
 * one adds a random prefix in a new buffer, one shifts the message in place, and StampType writes
 * a type drawn from a range. The last test joins both sides by classifying what it has just
 * stamped.
 */
#include "device/obfs/padding.h"

#include <gtest/gtest.h>

#include <vector>

#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

// The 0xAA filling makes a type read at the wrong offset come out as a value outside the ranges
// used below. The type is little-endian, and bytes past the end are dropped, so short datagrams
// can be built.
std::vector<uint8_t> datagram(size_t len, size_t typeAt, uint32_t type) {
  std::vector<uint8_t> d(len, 0xAA);
  for (int i = 0; i < 4 && typeAt + i < len; ++i) d[typeAt + i] = static_cast<uint8_t>(type >> (8 * i));
  return d;
}

// A datagram whose type field could sit at either offset.
std::vector<uint8_t> datagram2(size_t len, size_t at1, size_t at2, uint32_t type) {
  // The second type is copied over the first datagram, so both offsets hold it. at2 + 4 must not
  // exceed len, as this copy is not clipped.
  auto d = datagram(len, at1, type);
  auto e = datagram(len, at2, type);
  for (size_t i = at2; i < at2 + 4; ++i) d[i] = e[i];
  return d;
}

// Handshake kinds need an exact size, padding plus message, and a type in range at that offset.
// Transport needs only a minimum, so 148 bytes with type 4 are still transport. With S4 = 20 a
// 32-byte keepalive leaves 12 bytes after the prefix, too few to match; with S4 = 8 it leaves 24.
TEST(ClassifyTest, Table) {
  const Headers plain = DefaultHeaders();
  const Paddings none{0, 0, 0, 0};
  const Headers ranged{MagicHeader{100, 200}, MagicHeader{300, 400}, MagicHeader{500, 600}, MagicHeader{700, 800}};
  const Paddings s1only{10, 0, 0, 0};
  const Paddings s4big{0, 0, 0, 20};
  const Paddings s4small{0, 0, 0, 8};
  // Response size equals initiation size + S1 difference: 92 + 56 = 148.
  const Paddings collide{0, 56, 0, 0};
  // The first two ranges are equal on purpose. With S2 = 56, a 148-byte datagram of type 5 fits
  // both initiation at offset 0 and response at 56, so the result depends on order or on the
  // expected kind.
  const Headers wide{MagicHeader{1, 10}, MagicHeader{1, 10}, MagicHeader{20, 20}, MagicHeader{30, 30}};

  struct Case {
    const char* name;
    Headers h;
    Paddings p;
    std::vector<uint8_t> d;
    MessageKind expected;
    MessageKind kind;
    size_t prefix;
  } cases[] = {
      {"plain initiation", plain, none, datagram(148, 0, 1), MessageKind::None, MessageKind::Initiation, 0},
      {"plain response", plain, none, datagram(92, 0, 2), MessageKind::None, MessageKind::Response, 0},
      {"plain cookie", plain, none, datagram(64, 0, 3), MessageKind::None, MessageKind::CookieReply, 0},
      {"plain keepalive", plain, none, datagram(32, 0, 4), MessageKind::None, MessageKind::Transport, 0},
      {"plain transport", plain, none, datagram(1452, 0, 4), MessageKind::None, MessageKind::Transport, 0},
      {"initiation size, wrong type", plain, none, datagram(148, 0, 2), MessageKind::None, MessageKind::None, 0},
      {"initiation size, transport type", plain, none, datagram(148, 0, 4), MessageKind::None, MessageKind::Transport, 0},
      {"short transport", plain, none, datagram(15, 0, 4), MessageKind::None, MessageKind::None, 0},
      {"ranged initiation", ranged, none, datagram(148, 0, 150), MessageKind::None, MessageKind::Initiation, 0},
      {"ranged edge low", ranged, none, datagram(92, 0, 300), MessageKind::None, MessageKind::Response, 0},
      {"ranged edge high", ranged, none, datagram(64, 0, 600), MessageKind::None, MessageKind::CookieReply, 0},
      {"ranged outside all", ranged, none, datagram(148, 0, 250), MessageKind::None, MessageKind::None, 0},
      {"S1=10 initiation", plain, s1only, datagram(158, 10, 1), MessageKind::None, MessageKind::Initiation, 10},
      {"S1=10 type outside", plain, s1only, datagram(158, 10, 9), MessageKind::None, MessageKind::None, 0},
      {"S1=10 unpadded initiation", plain, s1only, datagram(148, 0, 1), MessageKind::None, MessageKind::None, 0},
      {"S4=20 keepalive never matches", plain, s4big, datagram(32, 20, 4), MessageKind::None, MessageKind::None, 0},
      {"S4=8 keepalive read at 8", plain, s4small, datagram(32, 8, 4), MessageKind::None, MessageKind::Transport, 8},
      {"S4=8 keepalive type at 0", plain, s4small, datagram(32, 0, 4), MessageKind::None, MessageKind::None, 0},
      {"first match wins", wide, collide, datagram2(148, 0, 56, 5), MessageKind::None, MessageKind::Initiation, 0},
      {"expected restricts", wide, collide, datagram2(148, 0, 56, 5), MessageKind::Response, MessageKind::Response, 56},
      {"expected excludes", plain, none, datagram(148, 0, 1), MessageKind::Transport, MessageKind::None, 0},
      {"empty datagram", plain, none, {}, MessageKind::None, MessageKind::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MessageKind::None as the expected kind means no restriction; any other value rules out the
    // remaining kinds even when they would match.
    auto got = DeterminePacketTypeAndPadding(c.d, c.expected, c.h, c.p);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.prefix, c.prefix);
  }
}

TEST(PrefixTest, NewBufferAndInPlaceShift) {
  // The source counts upwards through the whole test, so its next byte shows how many were drawn
  // before.
  testing::SeqRandom r(0xF0);
  const std::vector<uint8_t> msg{1, 2, 3, 4};
  auto out = WithRandomPrefix(msg, 3, r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (std::vector<uint8_t>{0xF0, 0xF1, 0xF2, 1, 2, 3, 4}));
  // A zero-length prefix must draw nothing; the shift below would otherwise not start at 0xF3.
  auto bare = WithRandomPrefix(msg, 0, r);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, msg);

  // Four message bytes plus three spare ones. Source and destination overlap, so the message has
  // to move before the prefix is written.
  std::vector<uint8_t> buf{1, 2, 3, 4, 0, 0, 0};
  ASSERT_TRUE(ShiftWithRandomPrefix(buf, 4, 3, r).ok());
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xF3, 0xF4, 0xF5, 1, 2, 3, 4}));
  // 5 + 3 = 8 bytes do not fit in 7, and this must come back as an error instead of a write past
  // the end.
  auto st = ShiftWithRandomPrefix(buf, 5, 3, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "message does not fit buffer");

  testing::FailingRandom bad;
  EXPECT_FALSE(WithRandomPrefix(msg, 1, bad).ok());
}

TEST(PrefixTest, StampTypeWritesLittleEndianValueFromRange) {
  std::vector<uint8_t> msg(148, 0);
  // A range with equal ends leaves one possible value, which makes the byte order checkable.
  ASSERT_TRUE(StampType(msg, MagicHeader{0x01020304, 0x01020304}).ok());
  EXPECT_EQ(msg[0], 0x04);
  EXPECT_EQ(msg[1], 0x03);
  EXPECT_EQ(msg[2], 0x02);
  EXPECT_EQ(msg[3], 0x01);
  const MagicHeader h{1000, 2000};
  // Repeated so that many values of the range pass through the classifier; the other headers lie
  // outside 1000-2000 and cannot match.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(StampType(msg, h).ok());
    auto c = DeterminePacketTypeAndPadding(msg, MessageKind::None,
                                           {h, MagicHeader{1, 1}, MagicHeader{2, 2}, MagicHeader{3, 3}},
                                           Paddings{0, 0, 0, 0});
    ASSERT_EQ(c.kind, MessageKind::Initiation);
  }
  // Three bytes cannot hold the four-byte type.
  std::vector<uint8_t> tiny(3);
  EXPECT_FALSE(StampType(tiny, h).ok());
}

}  // namespace
}  // namespace tavrio::device::obfs
