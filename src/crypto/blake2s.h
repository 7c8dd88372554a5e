// BLAKE2s (RFC 7693): unkeyed 32-byte hash, keyed MAC with a chosen output
// size, and HMAC-BLAKE2s / HKDF as the WireGuard paper composes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrio::crypto {

using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of the given parts.
std::array<uint8_t, 32> Blake2s256(std::initializer_list<Bytes> parts);

// Keyed BLAKE2s (key 1..32 bytes) with an output of outLen (1..32) bytes,
// over the concatenation of the parts.
void Blake2sMac(uint8_t* out, size_t outLen, Bytes key, std::initializer_list<Bytes> parts);

// HMAC (RFC 2104) with BLAKE2s-256 as the hash.
std::array<uint8_t, 32> HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);

// The paper's KDF_n: tau0 = HMAC(key, input); tau1 = HMAC(tau0, 0x1);
// tau_i = HMAC(tau0, tau_{i-1} || i). Writes n (1..3) outputs.
void Kdf(std::array<uint8_t, 32>* outs, int n, Bytes key, Bytes input);

}  // namespace tavrio::crypto
