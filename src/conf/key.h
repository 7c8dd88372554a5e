// A 32-byte Curve25519 key as carried in a tunnel configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::conf {

class Key {
 public:
  Key() = default;  // all zero
  explicit Key(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}

  // Decodes standard base64 (RFC 4648 alphabet, padding required). Errors:
  // "illegal base64 data at input byte N", or "key must be 32 bytes" when the
  // text decodes to another length (the parser turns both into its own texts).
  [[nodiscard]] static Result<Key> FromBase64(std::string_view text);
  // Decodes exactly 64 hexadecimal characters.
  [[nodiscard]] static Result<Key> FromHex(std::string_view text);

  std::string Base64() const;
  std::string HexString() const;  // 64 lower-case characters
  bool IsZero() const;
  // Curve25519 multiplication of this key by the base point.
  Key Public() const;

  const std::array<uint8_t, 32>& Bytes() const { return bytes_; }
  bool operator==(const Key&) const = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

}  // namespace tavrio::conf
