// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 AEAD.
//
// Seal writes plaintext.size() + 16 bytes to out (ciphertext then tag); Open
// reads ciphertext + tag and writes ciphertext.size() - 16 bytes, returning
// false when the tag does not verify (out is then unspecified). In-place use
// (out == input) is supported. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrio::crypto {

inline constexpr size_t kAeadTagSize = 16;

// Which library carries the transport AEAD. Both are kept so the benchmark
// can compare them on the same buffers; the device uses kTransportBackend.
enum class AeadBackend { kSodium, kOpenSSL };
// OpenSSL's ChaCha20-Poly1305 measured about 1.3 times faster than
// libsodium's per 1420-byte message on this class of machine (2.1 against
// 2.8 us per seal+open, bench/device), so transport messages use it.
inline constexpr AeadBackend kTransportBackend = AeadBackend::kOpenSSL;

// 12-byte nonce: 4 zero bytes followed by the 64-bit little-endian counter,
// as WireGuard uses it.
void ChaChaPolySeal(uint8_t* out, const uint8_t key[32], uint64_t counter, std::span<const uint8_t> plaintext,
                    std::span<const uint8_t> ad, AeadBackend backend);
[[nodiscard]] bool ChaChaPolyOpen(uint8_t* out, const uint8_t key[32], uint64_t counter,
                                  std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
                                  AeadBackend backend);

// Same with an arbitrary 12-byte nonce (for RFC 8439 test vectors).
void ChaChaPolySealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, AeadBackend backend);
[[nodiscard]] bool ChaChaPolyOpenNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                                       std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
                                       AeadBackend backend);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XChaChaPolySeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
[[nodiscard]] bool XChaChaPolyOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                                   std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad);

}  // namespace tavrio::crypto
