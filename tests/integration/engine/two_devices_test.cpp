// Two devices over real loopback UDP: handshake, data both ways, plain
// WireGuard sizes, replay, unknown datagrams, roaming, cookies under load
// and peers changed while traffic runs.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "tun/offload/checksum.h"

namespace tavrio::enginetest {
namespace {

TEST(TwoDevices, PlainWireGuardHandshakeAndDataBothWays) {
  Pair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(100));
  ASSERT_TRUE(p.BtoA(1000));
  for (size_t n : {0u, 1u, 15u, 16u, 600u, 1392u}) {
    EXPECT_TRUE(p.AtoB(n)) << n;
    EXPECT_TRUE(p.BtoA(n)) << n;
  }
  // On the wire: initiation (148, type 1), response (92, type 2), then
  // transport messages (type 4): 32 bytes of overhead on the padded packet.
  auto log = p.relay.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(log[0].toB);
  EXPECT_EQ(log[0].bytes.size(), 148u);
  EXPECT_EQ(TypeAt(log[0].bytes, 0), 1u);
  EXPECT_FALSE(log[1].toB);
  EXPECT_EQ(log[1].bytes.size(), 92u);
  EXPECT_EQ(TypeAt(log[1].bytes, 0), 2u);
  for (size_t i = 2; i < log.size(); ++i) {
    const auto& d = log[i].bytes;
    EXPECT_EQ(TypeAt(d, 0), 4u) << i;
    // Padding never goes past the MTU (1420), so an MTU-sized packet stays unaligned.
    EXPECT_TRUE((d.size() - 32) % 16 == 0 || d.size() - 32 == 1420) << i << " " << d.size();
  }
  // The first transport message from A carries the 128-byte packet padded to 128.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const Datagram& d) { return d.toB && d.bytes.size() == 32 + 128; }));
  EXPECT_TRUE(p.a.log.Count("- Received handshake response") == 1);
  EXPECT_TRUE(p.b.log.Count("- Received handshake initiation") == 1);

  // Counters and the handshake time are reported by the get output.
  auto get = p.a.dev->IpcGet();
  ASSERT_TRUE(get.ok());
  EXPECT_NE(get->find("endpoint=127.0.0.1:" + std::to_string(p.relay.PortForA())), std::string::npos);
  EXPECT_EQ(get->find("tx_bytes=0\n"), std::string::npos);
  EXPECT_EQ(get->find("last_handshake_time_sec=0\n"), std::string::npos);
}

TEST(TwoDevices, ReplayedAndUnknownDatagramsAreDropped) {
  Pair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(64));
  ASSERT_TRUE(p.AtoB(65, 3s, 0x11));
  // Replay the last data datagram A sent: B decrypts it but must refuse it.
  std::vector<uint8_t> last;
  for (const auto& d : p.relay.Log()) {
    if (d.toB && d.bytes.size() > 32 && TypeAt(d.bytes, 0) == 4) last = d.bytes;
  }
  ASSERT_FALSE(last.empty());
  const uint64_t before = p.b.tun->WrittenCount();
  p.relay.InjectToB(last);
  // Unknown junk: random 40 bytes (type field of random value), and short garbage.
  std::vector<uint8_t> junk(40);
  crypto::RandomBytes(junk.data(), junk.size());
  junk[0] = 0x77;
  p.relay.InjectToB(junk);
  p.relay.InjectToB(std::vector<uint8_t>(10, 4));
  // A transport message with a flipped bit.
  auto forged = last;
  forged[forged.size() - 1] ^= 1;
  p.relay.InjectToB(forged);
  ASSERT_TRUE(p.b.log.WaitFor("Received message with unknown type"));
  ASSERT_TRUE(p.AtoB(66));  // traffic goes on
  EXPECT_EQ(p.b.tun->WrittenCount(), before + 1);
}

TEST(TwoDevices, RoamingMovesTheEndpoint) {
  Pair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  ASSERT_TRUE(p.BtoA(10));
  const uint16_t port = p.relay.Roam();
  // B learns A's new address from the next authenticated packet and answers there.
  ASSERT_TRUE(p.AtoB(20));
  ASSERT_TRUE(p.BtoA(20));
  auto get = p.b.dev->IpcGet();
  ASSERT_TRUE(get.ok());
  EXPECT_NE(get->find("endpoint=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << *get;
}

TEST(TwoDevices, PacketsOutsideAllowedIPsAreDropped) {
  Pair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  // A sends for 10.0.0.2, but with source 10.0.0.9, which B does not allow for A.
  ASSERT_TRUE(p.a.dev->IpcSet("public_key=" + device::KeyToHex(p.b.pk) + "\nallowed_ip=10.0.0.0/24\n\n").ok());
  p.a.tun->Inject(Packet(9, 2, 10));
  EXPECT_TRUE(p.b.log.WaitFor("IPv4 packet with disallowed source address from"));
  // A has no peer for 10.0.1.2, and a packet that is not IP goes nowhere:
  // the packet sent after them is the first and only one to reach B.
  p.relay.ClearLog();
  auto pkt = Packet(1, 2, 10);
  pkt[18] = 1;  // destination 10.0.1.2
  p.a.tun->Inject(pkt);
  p.a.tun->Inject(std::vector<uint8_t>(30, 0x00));
  EXPECT_TRUE(p.a.log.WaitFor("Received packet with unknown IP version"));
  ASSERT_TRUE(p.AtoB(11));
  size_t toB = 0;
  for (const auto& d : p.relay.Log()) toB += d.toB;
  EXPECT_EQ(toB, 1u);
}

TEST(TwoDevices, CookieRepliesUnderLoad) {
  // One handshake worker on B, so a burst of initiations backs up its queue.
  Pair p(nullptr, 1);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  std::vector<uint8_t> init;
  for (const auto& d : p.relay.Log()) {
    if (d.toB && d.bytes.size() == 148) init = d.bytes;
  }
  ASSERT_FALSE(init.empty());
  p.relay.ClearLog();
  // Valid MAC1, no MAC2: once B counts as under load it answers with cookies.
  for (int i = 0; i < 3000; ++i) p.relay.InjectToB(init);
  ASSERT_TRUE(p.relay.WaitFor([](const std::vector<Datagram>& log) {
    return std::any_of(log.begin(), log.end(), [](const Datagram& d) {
      return !d.toB && d.bytes.size() == 64 && TypeAt(d.bytes, 0) == 3;
    });
  }, 10s));
  EXPECT_GE(p.b.log.Count("Sending cookie response for denied handshake message"), 1u);
  // None of the copies was taken for a new handshake.
  EXPECT_EQ(p.b.log.Count("- Received handshake initiation"), 1u);
  ASSERT_TRUE(p.AtoB(11, 5s));
}

TEST(TwoDevices, PeersChangedWhileTrafficRuns) {
  Pair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) {
      p.a.tun->Inject(Packet(1, 2, 200));
      p.b.tun->Inject(Packet(2, 1, 200));
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string peerB = "public_key=" + device::KeyToHex(p.b.pk) + "\n";
  const std::string peerBConfig =
      peerB + "endpoint=127.0.0.1:" + std::to_string(p.relay.PortForA()) + "\nallowed_ip=10.0.0.2/32\n\n";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.a.dev->IpcSet(peerB + "remove=true\n\n").ok());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(p.a.dev->IpcSet(peerBConfig).ok());
    std::this_thread::sleep_for(20ms);
    // An unrelated peer comes and goes on B.
    const device::Key extra = crypto::X25519Base(crypto::NewPrivateKey());
    ASSERT_TRUE(p.b.dev->IpcSet("public_key=" + device::KeyToHex(extra) + "\nallowed_ip=10.9.0.0/16\n\n").ok());
    ASSERT_TRUE(p.b.dev->IpcSet("public_key=" + device::KeyToHex(extra) + "\nremove=true\n\n").ok());
    ASSERT_TRUE(p.a.dev->IpcGet().ok());
  }
  stop = true;
  pump.join();
  // Traffic still flows: a probe gets through. The pump's last packets may
  // still arrive before it (a slow run can hold them in a handshake's queue
  // for longer than any quiet gap), so they are skipped, not drained first.
  const auto probe = Packet(1, 2, 33);
  p.a.tun->Inject(probe);
  bool arrived = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 7s;
       !arrived && std::chrono::steady_clock::now() < deadline;) {
    auto got = p.b.tun->TakeWritten(100ms);
    arrived = got && *got == probe;
  }
  EXPECT_TRUE(arrived);
}

// Whichever worker seals or opens a batch, a peer's packets reach the other
// side complete and in the order they were read; the single-thread path
// carries the same traffic.
struct CryptoPath {
  const char* name;
  int workers;
  bool inlineCrypto;
};

class CryptoPaths : public ::testing::TestWithParam<CryptoPath> {};

TEST_P(CryptoPaths, BurstsArriveCompleteAndInOrder) {
  const CryptoPath& path = GetParam();
  // Small reads and receives make many small batches, each filling its
  // read (so its maker hands it over) yet big enough for the workers: the
  // workers finish them out of order.
  Pair p(nullptr, path.workers, path.workers, path.inlineCrypto, nullptr, 4);
  p.a.tun->SetBatchSize(4);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  ASSERT_TRUE(p.BtoA(10));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> seen;  // sequence numbers in arrival order
  p.b.tun->SetWriteHook([&](std::vector<uint8_t> pkt) {
    uint32_t seq = 0;
    std::memcpy(&seq, pkt.data() + 28, sizeof seq);
    std::lock_guard l(mu);
    seen.push_back(seq);
    cv.notify_all();
  });
  // Bursts small enough for the loopback socket buffers, so nothing may be
  // lost; sizes vary so batches are not uniform.
  constexpr uint32_t kBursts = 40, kPerBurst = 48;
  uint32_t next = 0;
  for (uint32_t burst = 0; burst < kBursts; ++burst) {
    for (uint32_t i = 0; i < kPerBurst; ++i, ++next) {
      auto pkt = Packet(1, 2, 64 + (next * 37) % 1300);
      std::memcpy(pkt.data() + 28, &next, sizeof next);
      p.a.tun->Inject(std::move(pkt));
    }
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return seen.size() >= next; }))
        << "burst " << burst << ": " << seen.size() << " of " << next << " arrived";
  }
  p.b.tun->SetWriteHook(nullptr);
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), next);
  for (uint32_t i = 0; i < next; ++i) ASSERT_EQ(seen[i], i) << "out of order at " << i;
}

// A TUN device that, like the Linux one with offloads, sums TCP checksums
// before joining segments, and records the engine's word on each packet.
class CheckingTUN : public tun::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  bool SumsTcpChecksums() const override { return true; }
  Result<size_t> WriteChecked(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<const uint8_t> checked) override {
    {
      std::lock_guard l(mu_);
      for (size_t i = 0; i < bufs.size(); ++i) marks_.push_back(i < checked.size() && checked[i] != 0);
    }
    return Write(bufs, offset);
  }
  std::vector<bool> Marks() {
    std::lock_guard l(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> marks_;
};

// An IPv4/TCP packet from 10.0.0.1 to 10.0.0.2 with its checksums set.
std::vector<uint8_t> TcpPacket(size_t payload, uint8_t fill) {
  std::vector<uint8_t> p(40 + payload, fill);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size()),
                            0,    0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(head, head + 20, p.begin());
  tun::offload::Store16(p.data() + 10, tun::offload::Finish(tun::offload::Sum({p.data(), 20})));
  uint8_t* t = p.data() + 20;
  std::fill(t, t + 20, 0);
  tun::offload::Store16(t, 40000);
  tun::offload::Store16(t + 2, 5201);
  t[12] = 5 << 4;
  t[13] = 0x10;  // ACK
  const size_t l4 = p.size() - 20;
  tun::offload::Store16(t + 16, tun::offload::Finish(tun::offload::Sum(
                                    {t, l4}, tun::offload::PacketPseudoHeaderSum(p.data(), false, 6, l4))));
  return p;
}

// The opening thread checks an inner TCP packet's checksum while the packet
// is in its cache and tells the TUN device, which then skips its own sum:
// a damaged segment must never be marked, or it would be joined unchecked.
TEST_P(CryptoPaths, TcpChecksumsAreCheckedWhereThePacketsAreOpened) {
  const CryptoPath& path = GetParam();
  auto checking = std::make_shared<CheckingTUN>("mem", 1420);
  Pair p(nullptr, path.workers, path.workers, path.inlineCrypto, checking);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  std::vector<std::vector<uint8_t>> sent;
  std::vector<bool> want;
  for (int round = 0; round < 4; ++round) {
    sent.push_back(TcpPacket(1000, static_cast<uint8_t>(round)));
    want.push_back(true);
    sent.push_back(TcpPacket(1000, 0x55));
    sent.back()[700] ^= 1;  // damaged on the way to the server
    want.push_back(false);
    sent.push_back(TcpPacket(0, 0));  // a pure ACK
    want.push_back(true);
    sent.push_back(Packet(1, 2, 100));  // UDP
    want.push_back(false);
  }
  for (const auto& pkt : sent) p.a.tun->Inject(pkt);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto got = checking->TakeWritten(3s);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(*got, sent[i]) << i;
  }
  const std::vector<bool> marks = checking->Marks();
  ASSERT_EQ(marks.size(), sent.size() + 1);  // after the first UDP packet
  EXPECT_EQ(std::vector<bool>(marks.begin() + 1, marks.end()), want);
}

INSTANTIATE_TEST_SUITE_P(Engine, CryptoPaths,
                         ::testing::Values(CryptoPath{"FourWorkers", 4, false}, CryptoPath{"OneWorker", 1, false},
                                           CryptoPath{"SingleThread", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrio::enginetest
