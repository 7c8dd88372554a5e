/*
 * Keeps one remote party's state for the receive and send paths: starting and stopping, moving
 * session keys along, recording the endpoint, and holding packets until a session can carry them.
 * A session held in `next` becomes `current` once the peer has used it, then `previous`, and its
 * index is dropped when the next one moves up. Each group of state has its own mutex, and dropped
 * packet buffers go back to the pool after it is released. Stop leaves the timer objects in place
 * so that a later Start can use them again.
 */
#include "device/peer.h"

#include <string>

#include "crypto/x25519.h"
#include "device/constants.h"
#include "device/device.h"

namespace tavrio::device {

const char* HandshakeStateName(HandshakeState s) {
  switch (s) {
    case HandshakeState::Zeroed: return "handshakeZeroed";
    case HandshakeState::InitiationCreated: return "handshakeInitiationCreated";
    case HandshakeState::InitiationConsumed: return "handshakeInitiationConsumed";
    case HandshakeState::ResponseCreated: return "handshakeResponseCreated";
    case HandshakeState::ResponseConsumed: return "handshakeResponseConsumed";
  }
  return "unknown";
}

Peer::Peer(Device& d, const NoisePublicKey& pk) : device(d), cookieGenerator(d.GetClock()), publicKey_(pk) {
  cookieGenerator.Init(pk);
  handshake.remoteStatic = pk;
  std::weak_ptr<Peer> dummy;  // timers capture a weak reference set in Start
  (void)dummy;
}

Peer::~Peer() {
  // Timers go first (they are declared last), then the rest.
  retransmitHandshake_.reset();
  sendKeepalive_.reset();
  newHandshake_.reset();
  zeroKeyMaterial_.reset();
  persistentKeepalive_.reset();
  Wipe(handshake.presharedKey.data(), 32);
  Wipe(handshake.precomputedStaticStatic.data(), 32);
}

// A 32-byte key gives 44 base64 characters, the last one being '='. Characters 0-3 and 39-42 are
// shown, so the padding sign is left out.
std::string Peer::String() const {
  const std::string b64 = KeyToBase64(publicKey_);
  return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
}

void Peer::Start() {
  if (isRunning.load()) return;
  // The timers are made at the first Start and not in the constructor, because weak_from_this() is
  // empty until a shared_ptr owns the peer. The callbacks lock the weak reference, so a timer
  // neither keeps the peer alive nor calls into one that is gone.
  if (!retransmitHandshake_) {
    std::weak_ptr<Peer> self = weak_from_this();
    auto bind = [self](void (Peer::*fn)()) {
      return [self, fn] {
        if (auto p = self.lock()) (p.get()->*fn)();
      };
    };
    TimerService& svc = device.Timers();
    retransmitHandshake_ = std::make_unique<Timer>(svc, bind(&Peer::expiredRetransmitHandshake));
    sendKeepalive_ = std::make_unique<Timer>(svc, bind(&Peer::expiredSendKeepalive));
    newHandshake_ = std::make_unique<Timer>(svc, bind(&Peer::expiredNewHandshake));
    zeroKeyMaterial_ = std::make_unique<Timer>(svc, bind(&Peer::expiredZeroKeyMaterial));
    persistentKeepalive_ = std::make_unique<Timer>(svc, bind(&Peer::expiredPersistentKeepalive));
  }
  device.Log().Verbosef("{} - Starting", String());
  {
    std::lock_guard l(handshakeMu);
    // Allow an initiation right away.
    handshake.lastSentHandshake = device.GetClock().Now() - kRekeyTimeout - kSecond;
  }
  handshakeAttempts = 0;
  needAnotherKeepalive = false;
  sentLastMinuteHandshake = false;
  isRunning = true;
}

void Peer::Stop() {
  // The exchange lets one caller do the teardown when several stop the peer at once. The flag
  // falls first, so a sender that checks IsRunning already gives its packets up.
  if (!isRunning.exchange(false)) return;
  device.Log().Verbosef("{} - Stopping", String());
  if (retransmitHandshake_) {
    retransmitHandshake_->Del();
    sendKeepalive_->Del();
    newHandshake_->Del();
    zeroKeyMaterial_->Del();
    persistentKeepalive_->Del();
  }
  FlushStagedPackets();
  ZeroAndFlushAll();
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  std::lock_guard l(keypairsMu);
  return current;
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  uint32_t drop = 0;
  {
    std::lock_guard l(keypairsMu);
    // A match with `next` shows that the peer holds the new key, so sending may move to it. Later
    // messages of that session no longer match and return false.
    if (next != kp) return false;
    if (previous) drop = previous->localIndex;
    previous = current;
    current = next;
    next.reset();
  }
  if (drop) device.Indices().Delete(drop);
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard l(handshakeMu);
    if (handshake.localIndex) device.Indices().Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = device.GetClock().Now() - kRekeyTimeout - kSecond;
  }
  std::lock_guard l(keypairsMu);
  for (auto* kp : {&previous, &current, &next}) {
    // With the counter at its limit, sendStaged finds the keypair unusable and asks for a new
    // handshake. The keypairs stay in place, so messages under way from the peer can still be
    // opened.
    if (*kp) (*kp)->sendNonce.store(kRejectAfterMessages);
  }
}

void Peer::ZeroAndFlushAll() {
  std::vector<uint32_t> drop;
  {
    std::lock_guard l(keypairsMu);
    for (auto* kp : {&previous, &current, &next}) {
      if (*kp) drop.push_back((*kp)->localIndex);
      kp->reset();
    }
  }
  {
    std::lock_guard l(handshakeMu);
    if (handshake.localIndex) drop.push_back(handshake.localIndex);
    handshake.Clear();
  }
  for (uint32_t i : drop) device.Indices().Delete(i);
}

void Peer::SetEndpointFromPacket(const conn::Endpoint& ep) {
  std::lock_guard l(endpointMu);
  if (disableRoaming) return;
  clearSrcOnTx = false;
  endpoint = ep;
}

bool Peer::HasEndpoint() {
  std::lock_guard l(endpointMu);
  return endpoint.IsValid();
}

void Peer::StagePackets(std::vector<PacketRef> batch) {
  std::vector<PacketRef> dropped;
  {
    std::lock_guard l(stagedMu);
    // Dropping the front batch keeps the newest packets and bounds what a peer without a session
    // can hold.
    if (staged.size() >= static_cast<size_t>(kQueueStagedSize)) {
      dropped = std::move(staged.front());
      staged.pop_front();
    }
    staged.push_back(std::move(batch));
  }
  for (auto& p : dropped) device.Buffers().Put(std::move(p.buf));
}

void Peer::FlushStagedPackets() {
  std::deque<std::vector<PacketRef>> all;
  {
    std::lock_guard l(stagedMu);
    all.swap(staged);
  }
  for (auto& b : all) {
    for (auto& p : b) device.Buffers().Put(std::move(p.buf));
  }
}

}  // namespace tavrio::device
