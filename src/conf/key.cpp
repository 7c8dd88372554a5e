/*
 * Converts 32-byte keys to and from text and derives public keys with libsodium. Both decoders
 * accept a text only if all of it decodes to exactly 32 bytes.
 */
#include "conf/key.h"

#include <sodium.h>

#include <vector>

namespace tavrio::conf {

Result<Key> Key::FromBase64(std::string_view text) {
  if (sodium_init() < 0) return Error("libsodium initialisation failed");
  // Three bytes per four characters, plus room for a partial group, so an overlong key reaches the
  // length check below instead of overflowing the buffer.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  size_t consumed = end ? static_cast<size_t>(end - text.data()) : 0;
  // Because `end` is passed, the decoder can return 0 after stopping early, so the consumed count
  // must be checked too.
  if (rc != 0 || consumed != text.size()) {
    // The decoder stops at the first byte it cannot take; when it took all
    // of them, the padding was missing or wrong, which shows at the end.
    size_t at = consumed < text.size() ? consumed : text.size();
    if (rc != 0 && consumed == text.size())
      at = text.size() - (text.size() % 4 == 0 && !text.empty() ? 1 : 0);
    return Error(fmt::format("illegal base64 data at input byte {}", at));
  }
  if (len != 32) return Error("key must be 32 bytes");
  std::array<uint8_t, 32> b{};
  std::copy(out.begin(), out.begin() + 32, b.begin());
  return Key(b);
}

Result<Key> Key::FromHex(std::string_view text) {
  if (text.size() != 64) return Error("key must be 64 hexadecimal characters");
  std::array<uint8_t, 32> b{};
  size_t len = 0;
  const char* end = nullptr;
  // Stopping at a non-hexadecimal character may still return 0; the length check catches that.
  if (sodium_hex2bin(b.data(), b.size(), text.data(), text.size(), nullptr, &len, &end) != 0 || len != 32) {
    return Error("invalid hexadecimal key");
  }
  return Key(b);
}

std::string Key::Base64() const {
  char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, bytes_.data(), bytes_.size(), sodium_base64_VARIANT_ORIGINAL);
  return buf;
}

std::string Key::HexString() const {
  char buf[65];
  sodium_bin2hex(buf, sizeof buf, bytes_.data(), bytes_.size());
  return buf;
}

bool Key::IsZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

Key Key::Public() const {
  // The return type has no room for an error, so a default Key comes back.
  if (sodium_init() < 0) return Key();
  std::array<uint8_t, 32> pub{};
  crypto_scalarmult_curve25519_base(pub.data(), bytes_.data());
  return Key(pub);
}

}  // namespace tavrio::conf
