// The Linux bind on the loopback interface: batches both ways over IPv4 and
// IPv6, arrival addresses, ports, closing.
#include "conn/linux_bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "unit/conn/socket_batches.h"

namespace tavrio::conn {
namespace {

using namespace std::chrono_literals;
using namespace tavrio::conn::bindtest;

// Holds two independent binds that start closed. Each test opens the ones it needs, so the choice
// of port and the handling of a failed Open stay with the test.
class LinuxBindTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and may meet a bind that was never opened or is already
  // closed, so the results are ignored.
  void TearDown() override {
    // Closing unblocks any receiver a failed test left waiting.
    if (a) (void)a->Close();
    if (b) (void)b->Close();
  }
  std::unique_ptr<Bind> a = NewLinuxBind(), b = NewLinuxBind();
};

TEST_F(LinuxBindTest, BatchesBothWaysOverIPv4AndIPv6) {
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa.ok()) << oa.error().Text();
  ASSERT_TRUE(ob.ok()) << ob.error().Text();
  // Index 0 is the IPv4 receiver and index 1 the IPv6 one; the tests below pick receivers by that
  // order.
  ASSERT_EQ(oa->receivers.size(), 2u);
  ASSERT_NE(oa->port, 0);
  ASSERT_NE(oa->port, ob->port);

  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string host = v6 ? "[::1]" : "127.0.0.1";
    const Endpoint toB = b->ParseEndpoint(fmt::format("{}:{}", host, ob->port)).value();
    // More datagrams than one batch, of the sizes the engine produces.
    std::vector<Bytes> out;
    // Every seventh datagram has 32 bytes, the others 148 + i: i = 1 gives 149 and i = 299 gives
    // 447. The fill byte wraps at 256, but datagrams that share it, such as 1 and 257, still
    // differ in length, so a swap would be noticed.
    for (size_t i = 0; i < 300; ++i) out.push_back(Bytes(i % 7 == 0 ? 32 : 148 + i, static_cast<uint8_t>(i)));
    // Nothing is received until the whole burst is sent, so the kernel's receive buffer has to
    // hold all 300 datagrams.
    ASSERT_TRUE(sendAll(*a, out, toB).ok());
    auto got = receive(ob->receivers[v6 ? 1 : 0], out.size());
    ASSERT_EQ(got.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(got[i].first, out[i]) << i;
    const Endpoint& from = got[0].second;
    EXPECT_EQ(from.DstToString(), fmt::format("{}:{}", host, oa->port));
    EXPECT_EQ(from.SrcToString(), v6 ? "::1" : "127.0.0.1") << "arrival address";
    // Linux gives the loopback interface index 1.
    EXPECT_EQ(from.SrcIfindex(), 1u);

    // The reply uses the learned endpoint, source address included.
    ASSERT_TRUE(sendAll(*b, {Bytes{9, 9, 9}}, from).ok());
    auto back = receive(oa->receivers[v6 ? 1 : 0], 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, (Bytes{9, 9, 9}));
    EXPECT_EQ(back[0].second.DstPort(), ob->port);
  }
}

TEST_F(LinuxBindTest, EndpointsThatNeedTheIPv4SocketReachIt) {
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa.ok() && ob.ok());
  struct Case {
    const char* name;
    const char* address;  // with {} for B's port
    // When empty, the endpoint is sent to without any remembered source.
    std::optional<IPAddr> source;
  } cases[] = {
      // The remembered source is not an address of this host: the kernel picks one.
      {"stale source address", "127.0.0.1:{}", IPAddr::V4({192, 0, 2, 77})},
      // An IPv6-only socket cannot reach it: the IPv4 socket sends it.
      {"IPv4-mapped destination", "[::ffff:127.0.0.1]:{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The format string comes from the table at run time, hence vformat instead of a format
    // checked at compile time.
    Endpoint to = Endpoint::Parse(fmt::vformat(c.address, fmt::make_format_args(ob->port))).value();
    if (c.source) to.SetSrc(*c.source, 0);
    ASSERT_TRUE(sendAll(*a, {Bytes{7}}, to).ok());
    // Both rows are read from the IPv4 receiver, even the one whose destination is written as an
    // IPv6 address.
    EXPECT_EQ(receive(ob->receivers[0], 1).size(), 1u);
  }
}

TEST_F(LinuxBindTest, FixedPortsConflictsAndReopen) {
  auto oa = a->Open(0);
  ASSERT_TRUE(oa.ok());
  auto clash = b->Open(oa->port);
  ASSERT_FALSE(clash.ok());
  // The port is taken in both families; the error names udp4, so the IPv4 conflict is the one
  // reported.
  EXPECT_EQ(clash.error().Text(), fmt::format("listen udp4 :{}: bind: Address already in use", oa->port));
  EXPECT_FALSE(a->Open(0).ok()) << "already open";

  const uint16_t port = oa->port;
  ASSERT_TRUE(a->Close().ok());
  // Binding the same number again works only if Close has released the sockets that held it.
  auto again = a->Open(port);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->port, port);
  EXPECT_GE(a->BatchSize(), 1u);
}

TEST_F(LinuxBindTest, CloseUnblocksReceiversAndFailsLaterCalls) {
  auto oa = a->Open(0);
  ASSERT_TRUE(oa.ok());
  std::vector<std::future<Result<size_t>>> waiting;
  std::vector<RecvBatch> batches(2, RecvBatch(4));
  for (size_t i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; oa and
    // batches are captured by reference and must outlive the calls.
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return oa->receivers[i](batches[i].bufs, batches[i].sizes, batches[i].eps);
    }));
  }
  // Gives both threads time to block in their receivers. A thread that starts late finds the bind
  // closed and should return the same error, so the delay decides what is exercised, not the
  // expected result.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a->Close().ok());
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(3s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsClosed(r.error()));
  }
  // Closing again succeeds, whereas receiving and sending afterwards report the closed state.
  EXPECT_TRUE(a->Close().ok());
  RecvBatch rb(1);
  EXPECT_TRUE(IsClosed(oa->receivers[0](rb.bufs, rb.sizes, rb.eps).error()));
  EXPECT_TRUE(IsClosed(sendAll(*a, {Bytes{1}}, Endpoint::Parse("127.0.0.1:9").value()).error()));
}

TEST_F(LinuxBindTest, MarkAppliesToOpenSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  ASSERT_TRUE(a->SetMark(0x1234).ok());  // remembered while closed
  auto oa = a->Open(0);
  ASSERT_TRUE(oa.ok()) << oa.error().Text();
  // This time the sockets exist, so the change has to reach them directly; 0 is the value of an
  // unmarked socket. The datagram below must still get through.
  ASSERT_TRUE(a->SetMark(0).ok());
  auto ob = b->Open(0);
  ASSERT_TRUE(ob.ok());
  ASSERT_TRUE(sendAll(*a, {Bytes{1}}, Endpoint::Parse(fmt::format("127.0.0.1:{}", ob->port)).value()).ok());
  EXPECT_EQ(receive(ob->receivers[0], 1).size(), 1u);
}

}  // namespace
}  // namespace tavrio::conn
