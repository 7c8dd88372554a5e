// A transport session: the two keys derived by a completed handshake, the
// send counter and the replay filter of the receive direction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/keys.h"
#include "replay/replay.h"

namespace tavrio::device {

class Peer;

class Keypair {
 public:
  ~Keypair() {
    Wipe(send.data(), send.size());
    Wipe(receive.data(), receive.size());
  }

  Key send{};
  Key receive{};
  std::atomic<uint64_t> sendNonce{0};
  int64_t created = 0;  // Clock::Now() at derivation
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  std::weak_ptr<Peer> peer;

  // Accepts each counter once (and only within the window).
  bool ValidateCounter(uint64_t counter, uint64_t limit) {
    std::lock_guard l(replayMu_);
    return replay_.ValidateCounter(counter, limit);
  }

 private:
  std::mutex replayMu_;
  replay::Filter replay_;
};

}  // namespace tavrio::device
