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

// Which library carries a ChaCha20-Poly1305 call. Both are kept so the
// tests and the benchmark can hold one against the other on the same
// buffers.
enum class AeadBackend { kSodium, kOpenSSL };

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

// Transport messages (empty additional data, the counter nonce above),
// sealed and opened in place at p. The kTransportFront bytes before p must
// belong to the caller's buffer: the cipher runs over them and the message
// in one call, which gives the Poly1305 key (their keystream block) together
// with the message's keystream instead of in a call of its own, a third of
// the cost of a 1420-byte message. They are left as they were.
//
// `room` is how many bytes from p on belong to the caller's buffer, at
// least the sealed message. Where it reaches the end of the message's last
// 64-byte block, the cipher runs on to that end in the same call: a block
// left over after the whole ones costs a call of its own, about as dear as
// sixteen blocks in one. Sealing then also changes the bytes past the tag
// up to that end; opening only reads them.
//
// SealTransport writes n + 16 bytes at p. OpenTransport reads sealedLen
// bytes (ciphertext then tag) and, when the tag verifies, leaves the
// sealedLen - 16 bytes of plaintext at p; when it does not, p is left as it
// was and false is returned.
inline constexpr size_t kTransportFront = 64;
void SealTransport(uint8_t* p, size_t n, size_t room, const uint8_t key[32], uint64_t counter);
[[nodiscard]] bool OpenTransport(uint8_t* p, size_t sealedLen, size_t room, const uint8_t key[32],
                                 uint64_t counter);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XChaChaPolySeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
[[nodiscard]] bool XChaChaPolyOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                                   std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad);

}  // namespace tavrio::crypto
