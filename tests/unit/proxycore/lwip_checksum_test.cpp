// The inbound's checksum routine replaces lwIP's own in the process; it has
// to give lwIP exactly what lwIP's would, for every alignment and length
// (lwIP sums pbufs that start at odd addresses and end at odd lengths).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "proxycore/inbound/lwip_core.h"

namespace tavrio::proxycore {
namespace {

using Checksum = uint16_t (*)(const void*, int);

TEST(LwipChecksumTest, TakesLwipsPlaceAndMatchesItsResult) {
  // The routine lwIP itself resolves, and lwIP's original behind it.
  auto* used = reinterpret_cast<Checksum>(::dlsym(RTLD_DEFAULT, "lwip_standard_chksum"));
  auto* original = reinterpret_cast<Checksum>(::dlsym(RTLD_NEXT, "lwip_standard_chksum"));
  ASSERT_EQ(used, &lwip_standard_chksum);
  ASSERT_NE(original, nullptr) << "lwIP is not linked as a shared library";
  ASSERT_NE(original, used);

  std::mt19937 rng(5);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ones(70000, 0xff);
  for (const std::vector<uint8_t>* buf : {&data, &ones}) {
    for (size_t offset : {0, 1, 2, 3, 7}) {
      for (int len : {0, 1, 2, 3, 20, 21, 1459, 1460, 65535, 69000}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << len);
        EXPECT_EQ(lwip_standard_chksum(buf->data() + offset, len), original(buf->data() + offset, len));
      }
    }
  }
}

}  // namespace
}  // namespace tavrio::proxycore
