/*
 * Exercises binds that exchange datagrams through a shared MemoryNetwork instead of real sockets.
 * A send passes the sender's blackhole setting, is recorded by the network, then meets the filter
 * and, if let through, waits for the receiver of its address family. The tests read both ends of
 * that path: the receivers for what arrived and Sent() for what was recorded. They also cover port
 * conflicts and the effect of closing and reopening on receivers.
 */
#include "conn/memory_bind.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "unit/conn/socket_batches.h"

namespace tavrio::conn {
namespace {

using namespace std::chrono_literals;
using bindtest::Bytes;
using bindtest::RecvBatch;
using bindtest::sendAll;

TEST(MemoryBindTest, TwoBindsExchangeBatchesAndTheNetworkRecordsThem) {
  MemoryNetwork net;
  auto a = net.NewBind(), b = net.NewBind();
  auto oa = a->Open(0);
  auto ob = b->Open(51820);
  ASSERT_TRUE(oa.ok() && ob.ok());
  EXPECT_EQ(ob->port, 51820);
  ASSERT_EQ(oa->receivers.size(), 2u);

  const Endpoint toB = b->ParseEndpoint("127.0.0.1:51820").value();
  ASSERT_TRUE(sendAll(*a, {Bytes(148, 1), Bytes(40, 2), Bytes(1452, 3)}, toB).ok());
  RecvBatch rb(8);
  // The datagrams are already queued, so this call can run on the sending thread without blocking,
  // and one call returns all three.
  auto n = ob->receivers[0](rb.bufs, rb.sizes, rb.eps);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(rb.at(0), Bytes(148, 1));
  EXPECT_EQ(rb.at(2), Bytes(1452, 3));
  EXPECT_EQ(rb.eps[0].DstToString(), fmt::format("127.0.0.1:{}", oa->port));

  // The reply goes back to the source endpoint, over IPv6 as well.
  ASSERT_TRUE(sendAll(*b, {Bytes(92, 4)}, rb.eps[0]).ok());
  n = oa->receivers[0](rb.bufs, rb.sizes, rb.eps);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(rb.at(0), Bytes(92, 4));
  ASSERT_TRUE(sendAll(*a, {Bytes(32, 5)}, b->ParseEndpoint("[::1]:51820").value()).ok());
  n = ob->receivers[1](rb.bufs, rb.sizes, rb.eps);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(rb.eps[0].DstToString(), fmt::format("[::1]:{}", oa->port));

  const auto sent = net.Sent();
  std::vector<size_t> sizes;
  for (const auto& d : sent) sizes.push_back(d.bytes.size());
  // One record covers both binds and both families in sending order, so index 3 is the 92-byte
  // reply from b.
  EXPECT_EQ(sizes, (std::vector<size_t>{148, 40, 1452, 92, 32}));
  EXPECT_EQ(sent[3].fromPort, 51820);
}

TEST(MemoryBindTest, BlackholeFilterAndPortConflicts) {
  MemoryNetwork net;
  auto a = net.NewBind(), b = net.NewBind(), c = net.NewBind();
  auto ob = b->Open(1000);
  ASSERT_TRUE(a->Open(0).ok() && ob.ok());
  auto dup = c->Open(1000);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "listen udp :1000: address already in use");
  EXPECT_FALSE(a->Open(0).ok()) << "already open";

  const Endpoint to4 = Endpoint::Parse("127.0.0.1:1000").value();
  const Endpoint to6 = Endpoint::Parse("[::1]:1000").value();
  // Interface 0 together with true turns the IPv4 side into a blackhole; with interface 3 below,
  // the same flag no longer drops anything.
  ASSERT_TRUE(a->BindSocketToInterface4(0, true).ok());
  ASSERT_TRUE(sendAll(*a, {Bytes(10)}, to4).ok());  // dropped, reported as sent
  EXPECT_TRUE(net.Sent().empty());
  ASSERT_TRUE(sendAll(*a, {Bytes(11)}, to6).ok());  // the other family still flows
  EXPECT_EQ(net.Sent().size(), 1u);
  ASSERT_TRUE(a->BindSocketToInterface4(3, true).ok());  // pinned: sends again
  ASSERT_TRUE(sendAll(*a, {Bytes(12)}, to4).ok());
  EXPECT_EQ(net.Sent().size(), 2u);

  // Returning true lets a datagram through. The filter acts after recording, so the 13-byte
  // datagram still counts in Sent().
  net.SetFilter([](const SentDatagram& d) { return d.bytes.size() != 13; });
  ASSERT_TRUE(sendAll(*a, {Bytes(13), Bytes(14)}, to4).ok());
  RecvBatch rb(4);
  auto n = ob->receivers[0](rb.bufs, rb.sizes, rb.eps);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);  // 12 and 14; 13 was recorded but dropped
  EXPECT_EQ(rb.sizes[0], 12u);
  EXPECT_EQ(rb.sizes[1], 14u);
  // The records are those of 11, 12, 13 and 14 bytes; the blackholed one of 10 never got that far.
  EXPECT_EQ(net.Sent().size(), 4u);

  ASSERT_TRUE(a->SetMark(0x51820).ok());
  EXPECT_EQ(a->Mark(), 0x51820u);
}

TEST(MemoryBindTest, CloseUnblocksReceiversAndReopenGivesFreshOnes) {
  MemoryNetwork net;
  auto a = net.NewBind();
  auto oa = a->Open(0);
  ASSERT_TRUE(oa.ok());
  RecvBatch rb(1);
  // The thread writes into rb, which may be used again only after the future has delivered its
  // result.
  auto r = std::async(std::launch::async, [&] { return oa->receivers[0](rb.bufs, rb.sizes, rb.eps); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(a->Close().ok());
  ASSERT_EQ(r.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(IsClosed(r.get().error()));
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(IsClosed(sendAll(*a, {Bytes(1)}, Endpoint::Parse("127.0.0.1:1").value()).error()));

  auto again = a->Open(oa->port);
  ASSERT_TRUE(again.ok());
  // The bind is open again on the same port, yet a receiver belongs to the Open that returned it
  // and does not come back to life. Callers must take the new receivers from again.
  EXPECT_TRUE(IsClosed(oa->receivers[0](rb.bufs, rb.sizes, rb.eps).error())) << "old receivers stay closed";
}

}  // namespace
}  // namespace tavrio::conn
