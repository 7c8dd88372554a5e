// The responder side of the DoS cookies: verifies MAC1 (proof that the
// sender knows our public key) and MAC2 (proof that it received a cookie for
// its address), and builds cookie replies while the device is under load.
//
// MACs are computed over the message bytes as received, the drawn
// type-field value included. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "device/keys.h"
#include "device/messages.h"

namespace tavrio::device {

inline constexpr int64_t kCookieRefreshTime = 120LL * 1000000000;

class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock) : clock_(clock) {}

  // Derives the MAC1 and cookie-encryption keys from our public key
  // (all-zero keys when the device has no identity).
  void Init(const NoisePublicKey& pk);

  // msg is a whole initiation or response (mac1 and mac2 are its last 32
  // bytes).
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // `src` is the sender's address bytes followed by its big-endian port.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);

  // A cookie reply for the sender of `msg`, addressed to its sender index.
  MessageCookieReply CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex,
                                 std::span<const uint8_t> src);

 private:
  std::array<uint8_t, 16> cookieFor(std::span<const uint8_t> src);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::array<uint8_t, 32> mac1Key_{};
  std::array<uint8_t, 32> encryptionKey_{};
  std::array<uint8_t, 32> secret_{};
  int64_t secretSet_ = 0;
  bool secretValid_ = false;
};

}  // namespace tavrio::device
