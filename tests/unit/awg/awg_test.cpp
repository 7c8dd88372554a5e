// The tunnel name and the transient start failures of the AWG manager.
#include <gtest/gtest.h>

#include "awg/tunnel_name.h"

namespace tavrio::awg {
namespace {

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

TEST(TransientErrorTest, Fragments) {
  struct Case {
    const char* text;
    bool transient;
  } cases[] = {
      {"Unable to create Wintun interface: boom", true},
      {"WINTUN driver gone", true},
      {"Error creating interface: Device or resource busy", true},
      {"failed to create TUN device", true},
      {"adapter vanished", true},
      {"device has Problem Code 10", true},
      {"status 0x1F", true},
      {"timed out waiting for device query", true},
      {"open x: The system cannot find the file specified.", true},
      {"The system cannot find the path specified.", true},
      {"administrator privileges required", false},
      {"tunnel is already running", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransientAdapterError(Error(c.text)), c.transient) << c.text;
  EXPECT_FALSE(isTransientAdapterError(Error()));
  EXPECT_TRUE(isTransientAdapterError(Error::Wrap("failed", Error("Wintun"))));
}

}  // namespace
}  // namespace tavrio::awg
