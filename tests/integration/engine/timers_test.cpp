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

// Moves the clock once both devices are idle: what a test observes (a
// delivered packet, a log line) can precede the engine's bookkeeping that
// follows it on the same thread (arming a timer after a send), and time
// must not jump in between.
void Advance(Pair& p, ManualClock& clock, int64_t nanos) {
  p.a.dev->WaitIdle();
  p.b.dev->WaitIdle();
  clock.Advance(nanos);
}

// Injects `pkt` at A and moves the clock in small steps until B delivers it.
bool DeliverWhileTimePasses(Pair& p, ManualClock& clock, const std::vector<uint8_t>& pkt) {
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
  ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start("s4=24\n", "s4=24\n"));
  ASSERT_TRUE(p.AtoB(100));
  p.relay.ClearLog();

  // B received data and sent nothing: after 10 s it sends a keepalive,
  // which is 32 bytes without the S4 prefix.
  Advance(p, clock, 11 * kSecond);
  ASSERT_TRUE(HasDatagram(p.relay, false, 32));
  ASSERT_TRUE(p.a.log.WaitFor("- Receiving keepalive packet"));

  // The initiator rekeys once its session is older than 120 s.
  Advance(p, clock, 110 * kSecond);
  ASSERT_TRUE(p.AtoB(100));
  ASSERT_TRUE(p.a.log.WaitFor("- Received handshake response", 2));
  // The initiator confirms the new session with a keepalive; wait for it so
  // it does not cancel the keepalive timer armed below.
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 1));
  ASSERT_TRUE(p.AtoB(101));
  // (A's sender finishes its bookkeeping for 101, which cancels a pending
  // keepalive, before B's data arrives and arms one.)
  p.a.dev->WaitIdle();
  ASSERT_TRUE(p.BtoA(102));

  // Let A's keepalive answer B's data, so B has no reason to start a
  // handshake of its own later.
  const size_t keepalivesAtB = p.b.log.Count("- Receiving keepalive packet");
  Advance(p, clock, 11 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", keepalivesAtB + 1)) << [&] {
    std::string all;
    for (auto& l : p.b.log.Lines()) all += "B: " + l + "\n";
    for (auto& l : p.a.log.Lines()) all += "A: " + l + "\n";
    return all;
  }();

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
  Advance(p, clock, 170 * kSecond);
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
  // (Either end may have started that third handshake.)
  EXPECT_GE(p.a.log.Count("- Sending handshake initiation") + p.b.log.Count("- Sending handshake initiation"), 3u);

  // When no new session arrives, all keys are dropped after 540 s. (The
  // network is cut so that the handshakes the jump provokes cannot renew them.)
  p.relay.SetDrop([](const Datagram&) { return true; });
  Advance(p, clock, 541 * kSecond);
  EXPECT_TRUE(p.a.log.WaitFor("- Removing all keys, since we haven't received a new one in 540 seconds"));
}

TEST(EngineTimers, HandshakeRetransmitsThenGivesUp) {
  ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start());
  p.relay.SetDrop([](const Datagram& d) { return true; });
  p.a.tun->Inject(Packet(1, 2, 10));
  ASSERT_TRUE(HasDatagram(p.relay, true, 148));
  // A second request within 5 s sends nothing.
  p.a.tun->Inject(Packet(1, 2, 11));
  ASSERT_TRUE(p.a.tun->WaitConsumed(3s));
  p.a.dev->WaitIdle();
  EXPECT_EQ(p.a.log.Count("- Sending handshake initiation"), 1u);
  auto initiations = [&] {
    size_t n = 0;
    for (const auto& d : p.relay.Log()) n += d.toB && d.bytes.size() == 148;
    return n;
  };
  for (int attempt = 2; attempt <= 20; ++attempt) {
    // Let the previous attempt arm its timer before time moves on.
    ASSERT_TRUE(p.relay.WaitFor([&](const std::vector<Datagram>&) { return initiations() == size_t(attempt - 1); }));
    Advance(p, clock, 6 * kSecond);
    ASSERT_TRUE(p.a.log.WaitFor("retrying (try " + std::to_string(attempt) + ")")) << attempt << "\n" << [&] {
      std::string all;
      for (auto& l : p.a.log.Lines()) all += l + "\n";
      return all;
    }();
  }
  ASSERT_TRUE(p.relay.WaitFor([&](const std::vector<Datagram>&) { return initiations() == 20; }));
  Advance(p, clock, 6 * kSecond);
  ASSERT_TRUE(p.a.log.WaitFor("- Handshake did not complete after 20 attempts, giving up"));
  // The first initiation and 19 retries: 20 attempts in all.
  EXPECT_EQ(initiations(), 20u);
}

TEST(EngineTimers, PersistentKeepalive) {
  ManualClock clock;
  Pair p(&clock);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.AtoB(10));
  // Let B's own keepalive for that packet pass first, so only A speaks below.
  Advance(p, clock, 11 * kSecond);
  ASSERT_TRUE(p.a.log.WaitFor("- Receiving keepalive packet", 1));
  p.a.dev->WaitIdle();
  ASSERT_TRUE(p.a.dev->IpcSet("public_key=" + device::KeyToHex(p.b.pk) + "\npersistent_keepalive_interval=25\n\n").ok());
  // Switching it on sends a keepalive at once, then one every 25 s of silence.
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 1));
  Advance(p, clock, 26 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 2));
  Advance(p, clock, 26 * kSecond);
  ASSERT_TRUE(p.b.log.WaitFor("- Receiving keepalive packet", 3));
}

}  // namespace
}  // namespace tavrio::enginetest
