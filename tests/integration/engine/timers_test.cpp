// Timer-driven behaviour on a controllable clock: keepalives, rekeying,
// key expiry, handshake retransmission and key zeroing.
#include <gtest/gtest.h>

#include "device/constants.h"
#include "harness.h"

namespace tavrio::enginetest {
namespace {

using device::kSecond;

bool HasDatagram(Relay& relay, bool toB, size_t size, std::chrono::milliseconds timeout = 3s) {
  return relay.WaitFor([&](const std::vector<Datagram>& log) {
    return std::any_of(log.begin(), log.end(), [&](const Datagram& d) { return d.toB == toB && d.bytes.size() == size; });
  }, timeout);
}

// Injects `pkt` at A and moves the clock in small steps until B delivers it.
bool DeliverWhileTimePasses(Pair& p, device::ManualClock& clock, const std::vector<uint8_t>& pkt) {
  p.a.tun->Inject(pkt);
  for (int i = 0; i < 400; ++i) {
    while (auto got = p.b.tun->TakeWritten(10ms)) {
      if (*got == pkt) return true;
    }
    clock.Advance(50 * device::kMillisecond);
  }
  return false;
}

TEST(EngineTimers, KeepaliveRekeyAndExpiry) {
  device::ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start("s4=24\n", "s4=24\n"));
  ASSERT_TRUE(p.AtoB(100));
  p.relay.ClearLog();

  // B received data and sent nothing: after 10 s it sends a keepalive,
  // which is 32 bytes without the S4 prefix.
  clock.Advance(11 * kSecond);
  ASSERT_TRUE(HasDatagram(p.relay, false, 32));
  ASSERT_TRUE(p.a.log.WaitFor("- Receiving keepalive packet"));

  // The initiator rekeys once its session is older than 120 s.
  clock.Advance(110 * kSecond);
  ASSERT_TRUE(p.AtoB(100));
  ASSERT_TRUE(p.a.log.WaitFor("- Received handshake response", 2));
  ASSERT_TRUE(p.AtoB(101));
  ASSERT_TRUE(p.BtoA(102));

  // Let A's keepalive answer B's data, so B has no reason to start a
  // handshake of its own later.
  const size_t keepalivesAtB = p.b.log.Count("- Receiving keepalive packet");
  clock.Advance(11 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", keepalivesAtB + 1));

  // A datagram sealed under a session is refused once that session is older
  // than 180 s, even if it was never seen before.
  std::vector<uint8_t> held;
  p.relay.ClearLog();
  p.relay.SetDrop([](const Datagram& d) { return d.toB && d.bytes.size() > 32; });
  const auto old = Packet(1, 2, 40, 0x42);
  p.a.tun->Inject(old);
  ASSERT_TRUE(p.relay.WaitFor([&](const std::vector<Datagram>& log) {
    for (const auto& d : log) {
      if (d.toB && d.bytes.size() > 32) held = d.bytes;
    }
    return !held.empty();
  }));
  p.relay.SetDrop(nullptr);
  clock.Advance(170 * kSecond);
  p.relay.InjectToB(held);
  while (auto got = p.b.tun->TakeWritten(200ms)) {
    EXPECT_NE(*got, old) << [&] {
      std::string all;
      for (auto& l : p.b.log.Lines()) all += "B: " + l + "\n";
      for (auto& l : p.a.log.Lines()) all += "A: " + l + "\n";
      return all;
    }();
  }
  // A sees its session expired too, so new data starts a new handshake.
  // Timers on both ends fired in the same clock step and may both have
  // initiated; the jittered retransmissions sort that out as time moves on.
  EXPECT_TRUE(DeliverWhileTimePasses(p, clock, Packet(1, 2, 103)));
  EXPECT_GE(p.a.log.Count("- Sending handshake initiation"), 3u);

  // Without any traffic all keys are dropped after 540 s.
  clock.Advance(541 * kSecond);
  EXPECT_TRUE(p.a.log.WaitFor("- Removing all keys, since we haven't received a new one in 540 seconds"));
}

TEST(EngineTimers, HandshakeRetransmitsThenGivesUp) {
  device::ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start());
  p.relay.SetDrop([](const Datagram& d) { return true; });
  p.a.tun->Inject(Packet(1, 2, 10));
  ASSERT_TRUE(HasDatagram(p.relay, true, 148));
  // A second request within 5 s sends nothing.
  p.a.tun->Inject(Packet(1, 2, 11));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.a.log.Count("- Sending handshake initiation"), 1u);
  auto initiations = [&] {
    size_t n = 0;
    for (const auto& d : p.relay.Log()) n += d.toB && d.bytes.size() == 148;
    return n;
  };
  for (int attempt = 2; attempt <= 20; ++attempt) {
    // Let the previous attempt arm its timer before time moves on.
    ASSERT_TRUE(p.relay.WaitFor([&](const std::vector<Datagram>&) { return initiations() == size_t(attempt - 1); }));
    std::this_thread::sleep_for(20ms);
    clock.Advance(6 * kSecond);
    ASSERT_TRUE(p.a.log.WaitFor("retrying (try " + std::to_string(attempt) + ")")) << attempt << "\n" << [&] {
      std::string all;
      for (auto& l : p.a.log.Lines()) all += l + "\n";
      return all;
    }();
  }
  ASSERT_TRUE(p.relay.WaitFor([&](const std::vector<Datagram>&) { return initiations() == 20; }));
  std::this_thread::sleep_for(20ms);
  clock.Advance(6 * kSecond);
  ASSERT_TRUE(p.a.log.WaitFor("- Handshake did not complete after 20 attempts, giving up"));
  // The first initiation and 19 retries: 20 attempts in all.
  EXPECT_EQ(initiations(), 20u);
}

TEST(EngineTimers, PersistentKeepalive) {
  device::ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  ASSERT_TRUE(p.a.dev->IpcSet("public_key=" + device::KeyToHex(p.b.pk) + "\npersistent_keepalive_interval=25\n\n").ok());
  // Switching it on sends a keepalive at once, then one every 25 s of silence.
  // (Each wait leaves the sender a moment to re-arm its timer after the send.)
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 1));
  std::this_thread::sleep_for(20ms);
  clock.Advance(26 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 2));
  std::this_thread::sleep_for(20ms);
  clock.Advance(26 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 3));
}

}  // namespace
}  // namespace tavrio::enginetest
