// The peer timers of the protocol (retransmit, keepalive, new handshake,
// zero key material, persistent keepalive) and the events that arm them.
#include "device/constants.h"
#include "device/device.h"
#include "device/obfs/random.h"
#include "device/peer.h"

namespace tavrio::device {
namespace {
// Drawn from the per-thread generator: the new-handshake timer is re-armed
// for every batch a peer sends, and a system call each time showed up as
// hundreds of getrandom calls a second during a transfer.
int64_t Jitter() {
  const auto ms = obfs::UniformInRange(obfs::SystemRandom(), 0, kRekeyTimeoutJitterMaxMs - 1);
  return static_cast<int64_t>(ms ? *ms : 0) * kMillisecond;
}
}  // namespace

bool Peer::TimersActive() const { return isRunning.load() && retransmitHandshake_ && device.State() == DeviceState::Up; }

void Peer::expiredRetransmitHandshake() {
  if (!isRunning.load()) return;
  if (handshakeAttempts.load() > kMaxTimerHandshakes) {
    device.Log().Verbosef("{} - Handshake did not complete after {} attempts, giving up", String(),
                          kMaxTimerHandshakes + 2);
    sendKeepalive_->Del();
    FlushStagedPackets();
    // Drop all keys after a while, unless new ones arrive meanwhile.
    if (!zeroKeyMaterial_->IsPending()) zeroKeyMaterial_->Mod(kRejectAfterTime * 3);
    return;
  }
  const int attempt = ++handshakeAttempts;
  device.Log().Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})", String(),
                        kRekeyTimeout / kSecond, attempt + 1);
  {
    std::lock_guard l(endpointMu);
    endpoint.ClearSrc();
  }
  device.SendHandshakeInitiation(shared_from_this(), true);
}

void Peer::expiredSendKeepalive() {
  if (!isRunning.load()) return;
  device.SendKeepalive(shared_from_this());
  if (needAnotherKeepalive.exchange(false)) sendKeepalive_->Mod(kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  if (!isRunning.load()) return;
  device.Log().Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds", String(),
                        (kKeepaliveTimeout + kRekeyTimeout) / kSecond);
  {
    std::lock_guard l(endpointMu);
    endpoint.ClearSrc();
  }
  device.SendHandshakeInitiation(shared_from_this(), false);
}

void Peer::expiredZeroKeyMaterial() {
  device.Log().Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds", String(),
                        kRejectAfterTime * 3 / kSecond);
  ZeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive() {
  if (!isRunning.load()) return;
  if (persistentKeepaliveInterval.load() > 0) device.SendKeepalive(shared_from_this());
}

void Peer::TimersDataSent() {
  if (TimersActive() && !newHandshake_->IsPending()) newHandshake_->Mod(kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!sendKeepalive_->IsPending()) {
    sendKeepalive_->Mod(kKeepaliveTimeout);
  } else {
    needAnotherKeepalive = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) sendKeepalive_->Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) newHandshake_->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) retransmitHandshake_->Mod(kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) retransmitHandshake_->Del();
  handshakeAttempts = 0;
  sentLastMinuteHandshake = false;
  lastHandshakeNano = device.GetClock().WallNow();
}

void Peer::TimersSessionDerived() {
  if (TimersActive()) zeroKeyMaterial_->Mod(kRejectAfterTime * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint32_t interval = persistentKeepaliveInterval.load();
  if (interval > 0 && TimersActive()) persistentKeepalive_->Mod(int64_t{interval} * kSecond);
}

}  // namespace tavrio::device
