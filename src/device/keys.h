// 32-byte key values of the protocol and their hex text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::device {

using Key = std::array<uint8_t, 32>;
using NoisePrivateKey = Key;
using NoisePublicKey = Key;
using NoisePresharedKey = Key;

// Exactly 64 hex digits of either case. Errors: "hex string does not fit the
// slice" for a wrong length, "invalid byte: U+%04X %q" style text for a bad
// digit.
[[nodiscard]] Result<Key> KeyFromHex(std::string_view text);
// 64 lowercase hex digits.
std::string KeyToHex(const Key& k);
// Standard base64 (44 characters), for display.
std::string KeyToBase64(const Key& k);

// Constant-time comparisons (keys are secrets).
bool IsZero(const Key& k);
bool KeyEqual(const Key& a, const Key& b);

// Overwrites a secret in a way the compiler does not remove.
void Wipe(void* p, size_t n);

}  // namespace tavrio::device
