/*
 * Converts 32-byte keys to and from text, and leaves zero tests, comparison and wiping to
 * libsodium, whose routines avoid data-dependent timing and survive optimisation.
 */
#include "device/keys.h"

#include <sodium.h>

#include <fmt/format.h>

namespace tavrio::device {
namespace {
// Gives -1 for a non-digit, so callers must test the sign before shifting.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Key> KeyFromHex(std::string_view text) {
  Key k{};
  if (text.size() != 64) {
    // Odd lengths are reported by the decoder before the size check.
    if (text.size() % 2 == 1) return Error("encoding/hex: odd length hex string");
    // A bad digit outranks the wrong length: "zz" reports U+007A, while "ab" falls through to the
    // size error.
    for (char c : text) {
      if (HexValue(c) < 0) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(c)));
    }
    return Error("hex string does not fit the slice");
  }
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the high one, first in the text, is named.
      const char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(bad)));
    }
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string KeyToHex(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : k) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string KeyToBase64(const Key& k) {
  // Room for 44 characters plus the terminator that ends the returned string.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

bool IsZero(const Key& k) { return sodium_is_zero(k.data(), k.size()) == 1; }

bool KeyEqual(const Key& a, const Key& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace tavrio::device
