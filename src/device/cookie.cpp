/*
 * Computes and checks the two trailing MACs of handshake messages and handles the cookies behind
 * the second one. Both sides derive the same two keys from the responder's public key, one for
 * MAC1 and one for encrypting cookies. CreateReply turns the sender's address into a cookie under
 * a rotating secret and seals it against the message's MAC1. ConsumeReply opens it with the MAC1
 * that AddMacs saved, and later AddMacs calls key MAC2 with that cookie. CheckMAC2 recomputes the
 * cookie from the address, so nothing is stored per sender.
 */
#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "device/cookie_checker.h"
#include "device/cookie_generator.h"

#include <sodium.h>

namespace tavrio::device {
namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// n is passed explicitly as 8, which leaves the literal's terminating zero out of the hash.
crypto::Bytes Label(const char* s, size_t n) { return crypto::Bytes(reinterpret_cast<const uint8_t*>(s), n); }

void DeriveKeys(const NoisePublicKey& pk, std::array<uint8_t, 32>& mac1Key, std::array<uint8_t, 32>& cookieKey) {
  mac1Key = crypto::Blake2s256({Label(kLabelMac1, 8), pk});
  cookieKey = crypto::Blake2s256({Label(kLabelCookie, 8), pk});
}

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
  std::unique_lock l(mu_);
  DeriveKeys(pk, mac1Key_, encryptionKey_);
  // The next CreateReply draws a new secret, and until then CheckMAC2 refuses everything.
  secretValid_ = false;
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < 32) return false;
  // For a 148-byte message smac2 is 132 and smac1 is 116; MAC1 covers the first 116 bytes.
  const size_t smac2 = msg.size() - 16, smac1 = smac2 - 16;
  std::array<uint8_t, 16> mac1;
  {
    std::shared_lock l(mu_);
    crypto::Blake2sMac(mac1.data(), 16, mac1Key_, {msg.first(smac1)});
  }
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a MAC matched.
  return sodium_memcmp(mac1.data(), msg.data() + smac1, 16) == 0;
}

// Reads secret_ without locking, so the caller must hold mu_.
std::array<uint8_t, 16> CookieChecker::cookieFor(std::span<const uint8_t> src) {
  std::array<uint8_t, 16> cookie;
  crypto::Blake2sMac(cookie.data(), 16, secret_, {src});
  return cookie;
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 32) return false;
  std::array<uint8_t, 16> cookie;
  {
    std::shared_lock l(mu_);
    if (!secretValid_ || clock_.Now() - secretSet_ > kCookieRefreshTime) return false;
    cookie = cookieFor(src);
  }
  const size_t smac2 = msg.size() - 16;
  std::array<uint8_t, 16> mac2;
  // Unlike MAC1, MAC2 also covers the MAC1 field in front of it.
  crypto::Blake2sMac(mac2.data(), 16, cookie, {msg.first(smac2)});
  return sodium_memcmp(mac2.data(), msg.data() + smac2, 16) == 0;
}

MessageCookieReply CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex,
                                              std::span<const uint8_t> src) {
  // Exclusive, unlike in the checks, because the secret may be replaced here. msg must have at
  // least 32 bytes.
  std::unique_lock l(mu_);
  if (!secretValid_ || clock_.Now() - secretSet_ > kCookieRefreshTime) {
    crypto::RandomBytes(secret_.data(), secret_.size());
    secretSet_ = clock_.Now();
    secretValid_ = true;
  }
  const std::array<uint8_t, 16> cookie = cookieFor(src);
  MessageCookieReply reply;
  reply.receiver = receiverIndex;
  crypto::RandomBytes(reply.nonce.data(), reply.nonce.size());
  const size_t smac1 = msg.size() - 32;
  // MAC1 is the additional data, which ties the reply to this one message: it opens only with the
  // MAC1 its sender saved.
  crypto::XChaChaPolySeal(reply.cookie.data(), encryptionKey_.data(), reply.nonce.data(), cookie,
                          msg.subspan(smac1, 16));
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& peerPk) {
  std::lock_guard l(mu_);
  DeriveKeys(peerPk, mac1Key_, encryptionKey_);
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  const size_t smac2 = msg.size() - 16, smac1 = smac2 - 16;
  std::lock_guard l(mu_);
  // MAC1 has to be written first, since MAC2 is computed over it.
  crypto::Blake2sMac(msg.data() + smac1, 16, mac1Key_, {msg.first(smac1)});
  std::memcpy(lastMac1_.data(), msg.data() + smac1, 16);
  hasLastMac1_ = true;
  // The age counts from when the reply arrived here, not from when the responder drew its secret.
  if (hasCookie_ && clock_.Now() - cookieSet_ < kCookieRefreshTime) {
    crypto::Blake2sMac(msg.data() + smac2, 16, cookie_, {msg.first(smac2)});
  } else {
    std::memset(msg.data() + smac2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::lock_guard l(mu_);
  if (!hasLastMac1_) return false;
  // Decrypts into a local, so a reply that fails to authenticate leaves the current cookie in
  // place.
  std::array<uint8_t, 16> cookie;
  if (!crypto::XChaChaPolyOpen(cookie.data(), encryptionKey_.data(), reply.nonce.data(), reply.cookie, lastMac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookieSet_ = clock_.Now();
  hasCookie_ = true;
  return true;
}

}  // namespace tavrio::device
