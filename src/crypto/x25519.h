// Curve25519 Diffie-Hellman (RFC 7748) over 32-byte keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrio::crypto {

using Key32 = std::array<uint8_t, 32>;

// Clamps a private scalar the way X25519 expects (RFC 7748 section 5).
void ClampPrivateKey(Key32& key);

// Public key of a (clamped or not) private key.
Key32 X25519Base(const Key32& privateKey);

// Shared secret of our private key and their public key. Returns false when
// the result is the all-zero value (a low-order public key), which callers
// must treat as a failed handshake.
[[nodiscard]] bool X25519(Key32& out, const Key32& privateKey, const Key32& publicKey);

// A fresh random private key, clamped.
Key32 NewPrivateKey();

// Initialises libsodium once (chooses its fastest code paths); every entry
// point of this library calls it, so callers never need to.
void EnsureSodium();

// Fills the buffer from the system's secure random source.
void RandomBytes(void* out, size_t n);

}  // namespace tavrio::crypto
