// Interface pinning of the Linux bind between two private namespaces joined
// by two veth links. Namespace A reaches the address 10.9.9.9 (fd00:9::9) of
// namespace B over link 2 by its routing table (lower metric) and over link
// 1 only when the socket is pinned to link 1; B's bind reports which link
// each datagram arrived on.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "conn/linux_bind.h"
#include "integration/tun/netns.h"

namespace tavrio::conn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class BindPinningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    a_ = testing::Netns::Create();
    b_ = testing::Netns::Create();
    if (!a_ || !b_) GTEST_SKIP() << "cannot create network namespaces";
    const std::vector<std::string> inA = {
        "ip link add vA1 type veth peer name vB1",
        "ip link add vA2 type veth peer name vB2",
        "ip link set vB1 netns " + b_->Path(),
        "ip link set vB2 netns " + b_->Path(),
        "ip addr add 10.9.1.1/24 dev vA1",
        "ip addr add 10.9.2.1/24 dev vA2",
        "ip addr add fd00:1::1/64 dev vA1 nodad",
        "ip addr add fd00:2::1/64 dev vA2 nodad",
        "ip link set vA1 up",
        "ip link set vA2 up",
        "ip route add 10.9.9.9/32 via 10.9.2.2 dev vA2 metric 10",
        "ip route add 10.9.9.9/32 via 10.9.1.2 dev vA1 metric 100",
        "ip -6 route add fd00:9::9/128 via fd00:2::2 dev vA2 metric 10",
        "ip -6 route add fd00:9::9/128 via fd00:1::2 dev vA1 metric 100",
    };
    const std::vector<std::string> inB = {
        "ip addr add 10.9.1.2/24 dev vB1",
        "ip addr add 10.9.2.2/24 dev vB2",
        "ip addr add fd00:1::2/64 dev vB1 nodad",
        "ip addr add fd00:2::2/64 dev vB2 nodad",
        "ip addr add 10.9.9.9/32 dev lo",
        "ip addr add fd00:9::9/128 dev lo",
        "ip link set vB1 up",
        "ip link set vB2 up",
    };
    for (const auto& c : inA) ASSERT_EQ(a_->Sh(c), 0) << c;
    for (const auto& c : inB) ASSERT_EQ(b_->Sh(c), 0) << c;
    {
      auto g = a_->Enter();
      link1A_ = if_nametoindex("vA1");
      sender_ = NewLinuxBind();
      auto o = sender_->Open(0);
      ASSERT_TRUE(o.ok()) << o.error().Text();
    }
    {
      auto g = b_->Enter();
      link1B_ = if_nametoindex("vB1");
      link2B_ = if_nametoindex("vB2");
      receiver_ = NewLinuxBind();
      auto o = receiver_->Open(7777);
      ASSERT_TRUE(o.ok()) << o.error().Text();
      recv_ = o->receivers;
    }
  }

  void TearDown() override {
    if (sender_) (void)sender_->Close();
    if (receiver_) (void)receiver_->Close();
  }

  Status pin(bool v6, uint32_t ifindex, bool blackhole) {
    return v6 ? sender_->BindSocketToInterface6(ifindex, blackhole)
              : sender_->BindSocketToInterface4(ifindex, blackhole);
  }

  // Sends one datagram to B and returns the B-side interface index it came
  // in on, 0 when nothing arrived within `wait`.
  uint32_t roundTrip(bool v6, std::chrono::milliseconds wait = 3000ms) {
    const Endpoint to = Endpoint::Parse(v6 ? "[fd00:9::9]:7777" : "10.9.9.9:7777").value();
    const Bytes d{1, 2, 3};
    std::vector<std::span<const uint8_t>> spans{d};
    auto st = sender_->Send(spans, to);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return roundTripReceiveOnly(v6, wait);
  }

  uint32_t roundTripReceiveOnly(bool v6, std::chrono::milliseconds wait) {
    auto f = std::async(std::launch::async, [&] {
      Bytes buf(100);
      std::vector<std::span<uint8_t>> bufs{buf};
      std::vector<size_t> sizes(1);
      std::vector<Endpoint> eps(1);
      auto n = recv_[v6 ? 1 : 0](bufs, sizes, eps);
      return n.ok() ? eps[0].SrcIfindex() : 0u;
    });
    if (f.wait_for(wait) != std::future_status::ready) {
      // Reopen the receiver's sockets so the blocked call returns.
      (void)receiver_->Close();
      f.wait();
      auto g = b_->Enter();
      auto o = receiver_->Open(7777);
      EXPECT_TRUE(o.ok());
      if (o.ok()) recv_ = o->receivers;
      return 0;
    }
    return f.get();
  }

  std::unique_ptr<testing::Netns> a_, b_;
  std::unique_ptr<Bind> sender_, receiver_;
  std::vector<ReceiveFunc> recv_;
  uint32_t link1A_ = 0, link1B_ = 0, link2B_ = 0;
};

TEST_F(BindPinningTest, PinsEachFamilyAndBlackholesUnpinnedSends) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    EXPECT_EQ(roundTrip(v6), link2B_) << "routing table's choice";
    ASSERT_TRUE(pin(v6, link1A_, false).ok());
    EXPECT_EQ(roundTrip(v6), link1B_) << "pinned to link 1";
    ASSERT_TRUE(pin(v6, link1A_, true).ok());
    EXPECT_EQ(roundTrip(v6), link1B_) << "pinned with blackhole set still sends";
    ASSERT_TRUE(pin(v6, 0, true).ok());
    EXPECT_EQ(roundTrip(v6, 300ms), 0u) << "no interface and blackhole: dropped";
    ASSERT_TRUE(pin(v6, 0, false).ok());
    EXPECT_EQ(roundTrip(v6), link2B_) << "unpinned again";
  }
}

TEST_F(BindPinningTest, PinSurvivesReopenAndUnknownIndexLeaksNothing) {
  ASSERT_TRUE(pin(false, link1A_, false).ok());
  ASSERT_TRUE(sender_->Close().ok());
  {
    auto g = a_->Enter();
    auto o = sender_->Open(0);
    ASSERT_TRUE(o.ok()) << o.error().Text();
  }
  EXPECT_EQ(roundTrip(false), link1B_);
  // The IPv6 socket was never pinned.
  EXPECT_EQ(roundTrip(true), link2B_);

  // An index that names no interface (gone, or never there): depending on
  // the kernel the pin is refused or accepted, but nothing leaves by
  // another interface.
  if (pin(true, 999999, false).ok()) {
    const Endpoint to = Endpoint::Parse("[fd00:9::9]:7777").value();
    const Bytes d{1};
    std::vector<std::span<const uint8_t>> spans{d};
    (void)sender_->Send(spans, to);
    EXPECT_EQ(roundTripReceiveOnly(true, 300ms), 0u);
  }

  // Blackhole while closed is remembered too.
  ASSERT_TRUE(pin(false, 0, true).ok());
  ASSERT_TRUE(sender_->Close().ok());
  {
    auto g = a_->Enter();
    ASSERT_TRUE(sender_->Open(0).ok());
  }
  EXPECT_EQ(roundTrip(false, 300ms), 0u);
}

}  // namespace
}  // namespace tavrio::conn
