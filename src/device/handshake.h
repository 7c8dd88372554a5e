// Per-peer Noise IKpsk2 handshake state. Guarded by Peer::handshakeMu.
#pragma once

#include <cstdint>

#include "device/keys.h"
#include "tai64n/tai64n.h"

namespace tavrio::device {

enum class HandshakeState {
  Zeroed,
  InitiationCreated,
  InitiationConsumed,
  ResponseCreated,
  ResponseConsumed,
};

const char* HandshakeStateName(HandshakeState s);

struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Key hash{};
  Key chainKey{};
  NoisePresharedKey presharedKey{};
  NoisePrivateKey localEphemeral{};
  NoisePublicKey remoteEphemeral{};
  NoisePublicKey remoteStatic{};
  Key precomputedStaticStatic{};  // DH(our static, their static); zero when unusable
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  tai64n::Timestamp lastTimestamp{};
  int64_t lastInitiationConsumption = 0;
  int64_t lastSentHandshake = 0;

  // Forgets the ephemeral state of a handshake in progress.
  void Clear() {
    Wipe(localEphemeral.data(), 32);
    Wipe(remoteEphemeral.data(), 32);
    Wipe(chainKey.data(), 32);
    Wipe(hash.data(), 32);
    localIndex = 0;
    state = HandshakeState::Zeroed;
  }
};

}  // namespace tavrio::device
