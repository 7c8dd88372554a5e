/*
 * Drives a tunnel device that lives in memory, from both of its ends. Packets injected by the test
 * or written by a linked peer come out of Read, while packets passed to Write go to a queue, a
 * hook or the peer. Read and Write take an offset that leaves room in front of the packet. State
 * changes queue events for NextEvent, failures can be set on purpose, and Close ends blocked calls
 * as well as later ones.
 */
#include "tun/memory_device.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tavrio::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The spans in bufs point into storage, which therefore has to be declared, and so initialised,
// first. The filler 0xEE shows which bytes a read left alone.
struct ReadBatch {
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  ReadBatch(size_t n, size_t size) : storage(n, Bytes(size, 0xEE)), bufs(storage.begin(), storage.end()), sizes(n) {}
};

TEST(MemoryDeviceTest, InjectedPacketsAreReadInBatchesAtTheOffset) {
  MemoryDevice dev("mem7", 1400, 77);
  EXPECT_EQ(dev.Name().value(), "mem7");
  EXPECT_EQ(dev.MTU().value(), 1400);
  EXPECT_EQ(dev.Index(), 77u);

  dev.Inject({1, 2, 3});
  dev.Inject({4, 5});
  dev.Inject(Bytes(100, 9));
  ReadBatch rb(2, 20);
  // Three packets wait but there are two buffers, so two are returned and the third stays queued.
  // Each buffer has 20 - 16 = 4 bytes of room.
  auto n = dev.Read(rb.bufs, rb.sizes, 16);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(rb.sizes[0], 3u);
  EXPECT_EQ(rb.sizes[1], 2u);
  EXPECT_EQ(rb.storage[0][15], 0xEE);
  EXPECT_EQ(Bytes(rb.storage[0].begin() + 16, rb.storage[0].begin() + 19), (Bytes{1, 2, 3}));
  n = dev.Read(rb.bufs, rb.sizes, 16);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(rb.sizes[0], 4u);  // truncated to the room after the offset

  // The batch size limits a read even when more buffers and packets are at hand.
  dev.SetBatchSize(1);
  dev.Inject({1});
  dev.Inject({2});
  EXPECT_EQ(dev.Read(rb.bufs, rb.sizes, 0).value(), 1u);
}

TEST(MemoryDeviceTest, WrittenPacketsGoToQueueHookOrLinkedPeer) {
  MemoryDevice a("a"), b("b");
  Bytes p1{0, 0, 0xAA, 0xBB};
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(p1)};
  // The first 2 bytes are headroom and not part of the packet, so AA BB is what arrives.
  ASSERT_EQ(a.Write(bufs, 2).value(), 1u);
  EXPECT_EQ(a.TakeWritten(1s).value(), (Bytes{0xAA, 0xBB}));
  EXPECT_FALSE(a.TakeWritten(10ms).has_value());

  std::vector<Bytes> hooked;
  a.SetWriteHook([&](Bytes p) { hooked.push_back(std::move(p)); });
  ASSERT_TRUE(a.Write(bufs, 0).ok());
  EXPECT_EQ(hooked.size(), 1u);
  a.SetWriteHook(nullptr);

  a.LinkTo(&b);
  b.LinkTo(&a);
  ASSERT_TRUE(a.Write(bufs, 3).ok());
  ReadBatch rb(4, 10);
  ASSERT_EQ(b.Read(rb.bufs, rb.sizes, 0).value(), 1u);
  EXPECT_EQ(rb.sizes[0], 1u);
  EXPECT_EQ(rb.storage[0][0], 0xBB);
  // The count covers all three destinations: queue, hook and peer.
  EXPECT_EQ(a.WrittenCount(), 3u);

  a.FailWrites(Error("disk on fire"));
  auto w = a.Write(bufs, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "disk on fire");
}

TEST(MemoryDeviceTest, EventsAndMTUFailures) {
  MemoryDevice dev;
  dev.SetUp(true);
  dev.SetMTU(9000);
  dev.SetUp(false);
  EXPECT_EQ(dev.NextEvent().value(), uint32_t{EventUp});
  EXPECT_EQ(dev.NextEvent().value(), uint32_t{EventMTUUpdate});
  EXPECT_EQ(dev.MTU().value(), 9000);
  EXPECT_EQ(dev.NextEvent().value(), uint32_t{EventDown});
  dev.FailMTU(Error("no such device"));
  EXPECT_FALSE(dev.MTU().ok());
  // An empty Error clears the failure set before.
  dev.FailMTU(Error());
  EXPECT_TRUE(dev.MTU().ok());
}

TEST(MemoryDeviceTest, CloseWakesBlockedCallsAndIsFinal) {
  MemoryDevice dev;
  ReadBatch rb(1, 10);
  auto reader = std::async(std::launch::async, [&] { return dev.Read(rb.bufs, rb.sizes, 0); });
  auto events = std::async(std::launch::async, [&] { return dev.NextEvent(); });
  // Gives both threads time to block, so that Close has to wake them.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(dev.Close().ok());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(events.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(IsClosed(reader.get().error()));
  EXPECT_TRUE(IsClosed(events.get().error()));
  EXPECT_TRUE(dev.Close().ok());
  // Injecting after Close is allowed, but the packet does not become readable.
  dev.Inject({1});
  EXPECT_TRUE(IsClosed(dev.Read(rb.bufs, rb.sizes, 0).error()));
  EXPECT_TRUE(IsClosed(dev.MTU().error()));
  EXPECT_TRUE(IsClosed(dev.Write(rb.bufs, 0).error()));
}

}  // namespace
}  // namespace tavrio::tun
