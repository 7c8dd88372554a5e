// The Noise_IKpsk2 handshake: creating and consuming initiations and
// responses, and deriving the transport session.
#include <cstring>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "device/constants.h"
#include "device/device.h"
#include "device/peer.h"

namespace tavrio::device {
namespace {

// Both ends hash these exact bytes into their starting state, so a peer using different text
// cannot open the handshake messages.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// A view without the terminating NUL; it does not own the bytes, so the string must outlive it.
crypto::Bytes Text(const char* s) { return crypto::Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

struct InitialState {
  Key chainKey;
  Key hash;
};

// The starting state is the same for every handshake, so it is computed once, on first use;
// initialization of a local static is thread-safe.
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState st;
    st.chainKey = crypto::Blake2s256({Text(kConstruction)});
    st.hash = crypto::Blake2s256({st.chainKey, Text(kIdentifier)});
    return st;
  }();
  return s;
}

// The hash runs over every public value in order; as the associated data of each seal, it makes an
// open fail if the two ends saw different bytes.
void MixHash(Key& h, crypto::Bytes data) { h = crypto::Blake2s256({h, data}); }

void MixKey(Key& ck, crypto::Bytes data) {
  Key out[1];
  crypto::Kdf(out, 1, ck, data);
  ck = out[0];
}

// ck, k = KDF2(ck, data)
void MixKey2(Key& ck, Key& k, crypto::Bytes data) {
  // The first output carries the chain on and the second is a fresh cipher key. Each key made here
  // seals one message field, which is why the callers can use nonce 0 every time.
  Key out[2];
  crypto::Kdf(out, 2, ck, data);
  ck = out[0];
  k = out[1];
  Wipe(out, sizeof out);
}

// Wipes up to four keys on every way out of a scope, early returns included. Declare it after the
// keys it points to, so that it is destroyed before them; null slots are skipped.
struct Wiper {
  Key* keys[4];
  ~Wiper() {
    for (Key* k : keys) {
      if (k) Wipe(k->data(), 32);
    }
  }
};

}  // namespace

// Starts a handshake as initiator, advancing hash and chain key in the peer's handshake itself.
// The identity lock is taken before handshakeMu, the order the consume methods use too. mac1 and
// mac2 are left zero here.
Result<MessageInitiation> Device::createMessageInitiation(const std::shared_ptr<Peer>& peer) {
  std::shared_lock idLock(identityMu_);
  if (IsZero(privateKey_)) return Error("no identity");
  std::lock_guard hsLock(peer->handshakeMu);
  Handshake& hs = peer->handshake;
  if (IsZero(hs.precomputedStaticStatic)) return Error("invalid static-static shared secret");

  // Drop the index of a previous attempt before handing out a new one.
  if (hs.localIndex != 0) indexTable_.Delete(hs.localIndex);
  hs.hash = Initial().hash;
  hs.chainKey = Initial().chainKey;
  hs.localEphemeral = crypto::NewPrivateKey();
  // The responder's public key goes in first; consumeMessageInitiation mixes in its own publicKey_
  // at this point, so only the intended responder arrives at the same hash.
  MixHash(hs.hash, hs.remoteStatic);

  MessageInitiation msg;
  msg.type = kMessageInitiationType;
  msg.ephemeral = crypto::X25519Base(hs.localEphemeral);
  MixKey(hs.chainKey, msg.ephemeral);
  MixHash(hs.hash, msg.ephemeral);

  Key ss{}, key{};
  Wiper w{{&ss, &key, nullptr, nullptr}};
  if (!crypto::X25519(ss, hs.localEphemeral, hs.remoteStatic)) return Error("invalid ephemeral-static shared secret");
  MixKey2(hs.chainKey, key, ss);
  // Sealed under the hash so far, and only then is the ciphertext mixed in. The receiver opens
  // before mixing for the same reason; swapping the two steps on one side breaks the tag.
  crypto::ChaChaPolySeal(msg.staticKey.data(), key.data(), 0, publicKey_, hs.hash, crypto::AeadBackend::kSodium);
  MixHash(hs.hash, msg.staticKey);

  MixKey2(hs.chainKey, key, hs.precomputedStaticStatic);
  const tai64n::Timestamp ts = tai64n::FromUnixNano(clock_->WallNow());
  crypto::ChaChaPolySeal(msg.timestamp.data(), key.data(), 0, ts, hs.hash, crypto::AeadBackend::kSodium);
  MixHash(hs.hash, msg.timestamp);

  // Allocated after the last step that can fail, so an error return leaves no new index behind.
  hs.localIndex = indexTable_.NewIndexForHandshake(peer);
  msg.sender = hs.localIndex;
  hs.state = HandshakeState::InitiationCreated;
  return msg;
}

// Mirrors createMessageInitiation as responder. It works on local copies of hash and chain key and
// writes to the peer's handshake only once both fields have opened and the replay check has
// passed, so a bad message changes nothing there. The type must already be the plain number, not a
// magic-header value.
std::shared_ptr<Peer> Device::consumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.type != kMessageInitiationType) return nullptr;
  std::shared_lock idLock(identityMu_);
  if (IsZero(privateKey_)) return nullptr;

  Key hash = Initial().hash, chainKey = Initial().chainKey;
  Key ss{}, key{};
  Wiper w{{&ss, &key, &chainKey, nullptr}};
  MixHash(hash, publicKey_);
  MixHash(hash, msg.ephemeral);
  MixKey(chainKey, msg.ephemeral);

  if (!crypto::X25519(ss, privateKey_, msg.ephemeral)) return nullptr;
  MixKey2(chainKey, key, ss);
  NoisePublicKey peerPk{};
  if (!crypto::ChaChaPolyOpen(peerPk.data(), key.data(), 0, msg.staticKey, hash, crypto::AeadBackend::kSodium)) {
    return nullptr;
  }
  MixHash(hash, msg.staticKey);

  // The sender is known only now that its static key has been decrypted, so the peer's lock cannot
  // be taken earlier.
  std::shared_ptr<Peer> peer = LookupPeer(peerPk);
  if (!peer || !peer->IsRunning()) return nullptr;

  std::lock_guard hsLock(peer->handshakeMu);
  Handshake& hs = peer->handshake;
  if (IsZero(hs.precomputedStaticStatic)) return nullptr;
  // The static-static secret ties the timestamp to the holder of the claimed static key; the first
  // field needs only an ephemeral key and our public key.
  MixKey2(chainKey, key, hs.precomputedStaticStatic);
  tai64n::Timestamp ts{};
  if (!crypto::ChaChaPolyOpen(ts.data(), key.data(), 0, msg.timestamp, hash, crypto::AeadBackend::kSodium)) {
    return nullptr;
  }
  MixHash(hash, msg.timestamp);

  // Replayed or too frequent initiations are refused: the timestamp must
  // grow, and initiations are accepted at most every 20 ms.
  const int64_t now = clock_->Now();
  const bool replay = !tai64n::After(ts, hs.lastTimestamp);
  // Zero means none was accepted yet. The bound is inclusive: an initiation exactly 20 ms after
  // the last accepted one is refused. Refused ones do not move the time.
  const bool flood = hs.lastInitiationConsumption != 0 && now - hs.lastInitiationConsumption <= kHandshakeInitationRate;
  if (replay || flood) return nullptr;

  // This replaces an initiation of our own still in flight: with the state changed,
  // consumeMessageResponse refuses a late answer to it.
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.sender;
  hs.remoteEphemeral = msg.ephemeral;
  hs.lastTimestamp = ts;
  hs.lastInitiationConsumption = now;
  hs.state = HandshakeState::InitiationConsumed;
  return peer;
}

// Continues from the hash and chain key that consumeMessageInitiation stored, so it works once per
// consumed initiation: the state moves on at the end.
Result<MessageResponse> Device::createMessageResponse(const std::shared_ptr<Peer>& peer) {
  std::lock_guard hsLock(peer->handshakeMu);
  Handshake& hs = peer->handshake;
  if (hs.state != HandshakeState::InitiationConsumed) return Error("handshake initiation must be consumed first");

  if (hs.localIndex != 0) indexTable_.Delete(hs.localIndex);
  hs.localIndex = indexTable_.NewIndexForHandshake(peer);

  MessageResponse msg;
  msg.type = kMessageResponseType;
  msg.sender = hs.localIndex;
  msg.receiver = hs.remoteIndex;

  hs.localEphemeral = crypto::NewPrivateKey();
  msg.ephemeral = crypto::X25519Base(hs.localEphemeral);
  MixHash(hs.hash, msg.ephemeral);
  MixKey(hs.chainKey, msg.ephemeral);

  Key ss{};
  Wiper w{{&ss, nullptr, nullptr, nullptr}};
  // Ephemeral-ephemeral first, then ephemeral-static; consumeMessageResponse must mix the two
  // secrets in the same order.
  if (!crypto::X25519(ss, hs.localEphemeral, hs.remoteEphemeral)) return Error("invalid ephemeral-ephemeral secret");
  MixKey(hs.chainKey, ss);
  if (!crypto::X25519(ss, hs.localEphemeral, hs.remoteStatic)) return Error("invalid ephemeral-static secret");
  MixKey(hs.chainKey, ss);

  Key out[3];
  // The preshared key yields three outputs: the next chain key, a value for the hash, and the key
  // for the empty field.
  crypto::Kdf(out, 3, hs.chainKey, hs.presharedKey);
  hs.chainKey = out[0];
  MixHash(hs.hash, out[1]);
  // With no plaintext the field is just the 16-byte tag, which proves that both ends derived the
  // same key and hash.
  crypto::ChaChaPolySeal(msg.empty.data(), out[2].data(), 0, {}, hs.hash, crypto::AeadBackend::kSodium);
  MixHash(hs.hash, msg.empty);
  Wipe(out, sizeof out);

  hs.state = HandshakeState::ResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::consumeMessageResponse(const MessageResponse& msg) {
  if (msg.type != kMessageResponseType) return nullptr;
  const IndexTable::Entry entry = indexTable_.Lookup(msg.receiver);
  std::shared_ptr<Peer> peer = entry.peer;
  // An index that already names a session is not awaiting a response.
  if (!peer || entry.keypair) return nullptr;

  std::shared_lock idLock(identityMu_);
  std::lock_guard hsLock(peer->handshakeMu);
  Handshake& hs = peer->handshake;
  // The lookup ran without the handshake lock, so the index is compared again here in case a newer
  // attempt replaced it.
  if (hs.state != HandshakeState::InitiationCreated || hs.localIndex != msg.receiver) return nullptr;

  // Working on copies leaves the handshake in InitiationCreated when a check fails, so the genuine
  // response can still complete it.
  Key hash = hs.hash, chainKey = hs.chainKey;
  Key ss{};
  Wiper w{{&ss, &chainKey, nullptr, nullptr}};
  MixHash(hash, msg.ephemeral);
  MixKey(chainKey, msg.ephemeral);
  if (!crypto::X25519(ss, hs.localEphemeral, msg.ephemeral)) return nullptr;
  MixKey(chainKey, ss);
  if (!crypto::X25519(ss, privateKey_, msg.ephemeral)) return nullptr;
  MixKey(chainKey, ss);

  Key out[3];
  crypto::Kdf(out, 3, chainKey, hs.presharedKey);
  chainKey = out[0];
  MixHash(hash, out[1]);
  // Opening yields zero bytes of plaintext; the array only provides a valid pointer.
  uint8_t nothing[1];
  const bool ok = crypto::ChaChaPolyOpen(nothing, out[2].data(), 0, msg.empty, hash, crypto::AeadBackend::kSodium);
  Wipe(out, sizeof out);
  if (!ok) return nullptr;
  MixHash(hash, msg.empty);

  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.sender;
  hs.state = HandshakeState::ResponseConsumed;
  return peer;
}

// Turns a finished handshake into a keypair and places it in the peer's previous, current and next
// slots. Call it after consumeMessageResponse or createMessageResponse; other states give an
// error.
Status Device::beginSymmetricSession(const std::shared_ptr<Peer>& peer) {
  auto kp = std::make_shared<Keypair>();
  {
    std::lock_guard hsLock(peer->handshakeMu);
    Handshake& hs = peer->handshake;
    Key keys[2];
    if (hs.state == HandshakeState::ResponseConsumed) {
      crypto::Kdf(keys, 2, hs.chainKey, {});
      kp->send = keys[0];
      kp->receive = keys[1];
      kp->isInitiator = true;
    } else if (hs.state == HandshakeState::ResponseCreated) {
      // Both ends derive the same two keys, so the responder swaps them: the initiator sends with
      // keys[0], the responder receives with it.
      crypto::Kdf(keys, 2, hs.chainKey, {});
      kp->send = keys[1];
      kp->receive = keys[0];
      kp->isInitiator = false;
    } else {
      return Error("invalid state for keypair derivation");
    }
    Wipe(keys, sizeof keys);
    kp->created = clock_->Now();
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = hs.remoteIndex;
    kp->peer = peer;
    // The handshake's index now names the session.
    indexTable_.SwapIndexForKeypair(hs.localIndex, kp);
    const uint32_t keep = hs.localIndex;
    hs.Clear();
    (void)keep;
  }

  // Indices of displaced sessions are collected under keypairsMu and deleted from the table after
  // it is released.
  std::vector<uint32_t> drop;
  {
    std::lock_guard l(peer->keypairsMu);
    // The response proved that the responder has the keys, so the initiator uses the session at
    // once. With previous A, current B and next C, a new D drops A and B and leaves previous C,
    // current D.
    if (kp->isInitiator) {
      if (peer->next) {
        // An unconfirmed responder session is superseded: keep it only as
        // previous, so late packets under it still decrypt.
        if (peer->previous) drop.push_back(peer->previous->localIndex);
        peer->previous = peer->next;
        peer->next.reset();
        if (peer->current) drop.push_back(peer->current->localIndex);
      } else {
        if (peer->previous) drop.push_back(peer->previous->localIndex);
        peer->previous = peer->current;
      }
      peer->current = kp;
    } else {
      // The initiator may not have the response yet, so the new session waits in next and current
      // stays in use. With previous A, current B and next C, a new D drops C and A and leaves
      // current B, next D.
      if (peer->next) drop.push_back(peer->next->localIndex);
      peer->next = kp;
      if (peer->previous) drop.push_back(peer->previous->localIndex);
      peer->previous.reset();
    }
  }
  for (uint32_t i : drop) indexTable_.Delete(i);
  return OK();
}

}  // namespace tavrio::device
