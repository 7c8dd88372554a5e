// The tunnel name of the AWG manager.
#include <gtest/gtest.h>

#include "awg/tunnel_name.h"

namespace tavrio::awg {
namespace {

// The cases fix the rule: outer spaces go, letters turn lowercase, and bytes other than ASCII
// letters, digits, underscore and hyphen are dropped. When nothing is left, as with "!?.,", the
// stem becomes "awg".
TEST(TunnelNameTest, Sanitising) {
  struct Case {
    const char* product;
    const char* want;
  } cases[] = {
      {"tavrio", "tavrio-tunnel"},
      {"  Tavrio  ", "tavrio-tunnel"},
      {"", "awg-tunnel"},
      {"   ", "awg-tunnel"},
      {"!?.,", "awg-tunnel"},
      {"My VPN!", "myvpn-tunnel"},
      {"ABC_9", "abc_9-tunnel"},
      {"t\xc3\xa4vrio", "tvrio-tunnel"},
      {"a-b", "a-b-tunnel"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTunnelName(c.product), c.want) << c.product;
}

}  // namespace
}  // namespace tavrio::awg
