// Datagrams longer than the link's MTU between two namespaces joined by a
// 1500-byte veth link: they leave fragmented and arrive whole, in order; a
// run of them that would go as one UDP_SEGMENT message makes the bind lower
// its segment limit instead of failing, and shorter runs stay segmented.
#include <gtest/gtest.h>
#include <unistd.h>

#include "conn/linux/bind_options.h"
#include "conn/linux_bind.h"
#include "integration/tun/netns.h"
#include "unit/conn/socket_batches.h"

namespace tavrio::conn {
namespace {

using namespace bindtest;

TEST(BindFragmentation, LongDatagramsLeaveFragmentedAndShortRunsStaySegmented) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto a = testing::Netns::Create(), b = testing::Netns::Create();
  ASSERT_TRUE(a && b) << "cannot create network namespaces";
  const std::vector<std::string> inA = {"ip link add vA type veth peer name vB",
                                        "ip link set vB netns " + b->Path(), "ip addr add 10.9.1.1/24 dev vA",
                                        "ip addr add fd00:1::1/64 dev vA nodad", "ip link set vA up"};
  const std::vector<std::string> inB = {"ip addr add 10.9.1.2/24 dev vB",
                                        "ip addr add fd00:1::2/64 dev vB nodad", "ip link set vB up"};
  for (const auto& c : inA) ASSERT_EQ(a->Sh(c), 0) << c;
  for (const auto& c : inB) ASSERT_EQ(b->Sh(c), 0) << c;
  auto sent = std::make_shared<LinuxBindCounters>();
  std::unique_ptr<Bind> sender, receiver;
  OpenResult rx;
  {
    auto g = a->Enter();
    LinuxBindOptions o;
    o.counters = sent;
    sender = NewLinuxBindWithOptions(std::move(o));
    ASSERT_TRUE(sender->Open(0).ok());
  }
  {
    auto g = b->Enter();
    receiver = NewLinuxBind();
    auto o = receiver->Open(7777);
    ASSERT_TRUE(o.ok()) << o.error().Text();
    rx = *o;
  }
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Endpoint to = Endpoint::Parse(v6 ? "[fd00:1::2]:7777" : "10.9.1.2:7777").value();
    const uint64_t refusedBefore = sent->segmentsTooLarge, segmentedBefore = sent->segmentedMessages;
    // Full-size tunnel packets behind S4 and Salamander (longer than the
    // link takes), then ones that fit, twice over.
    std::vector<size_t> lengths(8, 1540);
    lengths.insert(lengths.end(), 8, 1400);
    lengths.insert(lengths.end(), lengths.begin(), lengths.end());
    std::vector<Bytes> out;
    for (size_t i = 0; i < lengths.size(); ++i) {
      Bytes d(lengths[i]);
      for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 7 + k);
      out.push_back(std::move(d));
    }
    auto st = sendAll(*sender, out, to);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    auto got = receive(rx.receivers.at(v6 ? 1 : 0), out.size(), 16, 2076, receiver.get());
    ASSERT_EQ(got.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(got[i].first, out[i]) << i;
    EXPECT_EQ(sent->segmentsTooLarge - refusedBefore, 1u) << "learnt once per socket";
    EXPECT_GE(sent->segmentedMessages - segmentedBefore, 2u) << "the runs that fit still went segmented";
    EXPECT_EQ(sent->segmentationRefused, 0u);
  }
  (void)sender->Close();
  (void)receiver->Close();
}

}  // namespace
}  // namespace tavrio::conn
