/*
 * Pins the largest paddings CheckPaddings accepts for a given MTU, with and without salamander
 * wrapping. The rows sit on both sides of each limit, so a change of one byte in the arithmetic
 * shows up.
 */
#include "device/obfs/limits.h"

#include <gtest/gtest.h>

namespace tavrio::device::obfs {
namespace {

// The accepted maxima all come to 2076 bytes. For s1 that is 1928 + 148, or 1868 + 148 + 60 with
// salamander; s2 = 1985 with 92 and s3 = 2013 with 64 each make 2077 and fail. Padding of 2^62
// would become 0 if cut to 32 bits, so the sum must be done in 64.
TEST(LimitsTest, PaddingsMustFitTheReceiveBuffer) {
  struct Case {
    Paddings p;
    int mtu;
    bool salamander;
    const char* error;  // nullptr: fits
  } cases[] = {
      {{0, 0, 0, 0}, 1420, false, nullptr},
      {{0, 0, 0, 60}, 1984, false, nullptr},  // 60 + 16 + 1984 + 16 = 2076
      {{0, 0, 0, 61}, 1984, false, "s4 too large for mtu"},
      {{0, 0, 0, 0}, 1984, true, nullptr},    // 2016 + 60
      {{0, 0, 0, 1}, 1984, true, "s4 too large for mtu"},
      {{0, 0, 0, 624}, 1420, false, nullptr},
      {{0, 0, 0, 625}, 1420, false, "s4 too large for mtu"},
      {{1928, 0, 0, 0}, 1420, false, nullptr},
      {{1929, 0, 0, 0}, 1420, false, "s1 too large"},
      {{1868, 0, 0, 0}, 1420, true, nullptr},
      {{1869, 0, 0, 0}, 1420, true, "s1 too large"},
      {{0, 1985, 0, 0}, 1420, false, "s2 too large"},
      {{0, 0, 2013, 0}, 1420, false, "s3 too large"},
      {{0, 0, 0, -1}, 1420, false, "s4 must be non-negative"},
      {{0, 0, 0, int64_t{1} << 62}, 1420, false, "s4 too large for mtu"},
      {{int64_t{1} << 62, 0, 0, 0}, 1420, false, "s1 too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p[0] << "/" << c.p[1] << "/" << c.p[2] << "/" << c.p[3] << " mtu "
                                      << c.mtu << " salamander " << c.salamander);
    auto st = CheckPaddings(c.p, c.mtu, c.salamander);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // 1420 + 16 + 16, the same sum the s4 rows rest on: 624 + 1452 = 2076.
  EXPECT_EQ(MaxTransportDatagram(1420, 0), 1452u);
}

}  // namespace
}  // namespace tavrio::device::obfs
