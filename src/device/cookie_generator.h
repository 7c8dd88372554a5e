// The initiator side of the DoS cookies, one per peer: adds MAC1 (and MAC2
// once a cookie was received) to outgoing handshake messages, and consumes
// cookie replies for the last message sent. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "device/keys.h"
#include "device/messages.h"

namespace tavrio::device {

class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock) : clock_(clock) {}

  // Derives the keys from the peer's public key.
  void Init(const NoisePublicKey& peerPk);

  // Fills the last 32 bytes of `msg` (mac1, then mac2 or zeros).
  void AddMacs(std::span<uint8_t> msg);

  // Decrypts a cookie reply for the last MAC1 we sent; false when there is
  // none or the reply does not authenticate.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::array<uint8_t, 32> mac1Key_{};
  std::array<uint8_t, 32> encryptionKey_{};
  std::array<uint8_t, 16> cookie_{};
  int64_t cookieSet_ = 0;
  bool hasCookie_ = false;
  std::array<uint8_t, 16> lastMac1_{};
  bool hasLastMac1_ = false;
};

}  // namespace tavrio::device
