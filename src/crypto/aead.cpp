#include "crypto/aead.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/provider_functions.h"
#include "crypto/x25519.h"

namespace tavrio::crypto {
namespace {

// Whether two 32-byte keys are equal, in time that does not depend on
// where they differ: four word compares where CRYPTO_memcmp loops over
// bytes, which cost 2 % of a transport seal+open.
bool SameKey(const uint8_t a[32], const uint8_t b[32]) {
  uint64_t diff = 0;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// OpenSSL's own AEAD, the reference the transport path below is tested
// against. One context per thread and direction, keyed only when the key
// differs from the one it holds. Per message only the nonce (and, when
// opening, the expected tag) go in, through one prebuilt parameter list:
// the whole 12-byte nonce is the AEAD's "fixed IV", which this cipher takes
// as the nonce of the next message. A full re-initialisation per message cost about twice as much
// (cipher lookups, IV-length queries, ctrl-to-parameter translation).
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool keyed = false;
  uint8_t key[32] = {};
  ~CipherCtx() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }

  // Readies the context for one message under key k and the 12-byte nonce;
  // tag, when given, is the tag the message must carry (opening).
  [[nodiscard]] bool Start(bool encrypt, const uint8_t* k, const uint8_t* nonce, uint8_t* tag) {
    if (!keyed || !SameKey(key, k)) {
      if (!EVP_CipherInit_ex2(ctx, Cipher(), k, nullptr, encrypt ? 1 : 0, nullptr)) return false;
      std::memcpy(key, k, sizeof key);
      keyed = true;
    }
    OSSL_PARAM params[3] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t*>(nonce), 12),
        tag ? OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize)
            : OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }

  static const EVP_CIPHER* Cipher() {
    static EVP_CIPHER* c = [] {
      EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
      if (!x) std::abort();
      return x;
    }();
    return c;
  }
};

CipherCtx& EncCtx() {
  thread_local CipherCtx c;
  return c;
}
CipherCtx& DecCtx() {
  thread_local CipherCtx c;
  return c;
}

void SslSeal(uint8_t* out, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> pt,
             std::span<const uint8_t> ad) {
  CipherCtx& c = EncCtx();
  if (!c.Start(true, key, nonce, nullptr)) std::abort();
  int n = 0;
  if (!ad.empty() && !EVP_EncryptUpdate(c.ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()))) std::abort();
  if (!pt.empty() && !EVP_EncryptUpdate(c.ctx, out, &n, pt.data(), static_cast<int>(pt.size()))) std::abort();
  if (!EVP_EncryptFinal_ex(c.ctx, out + pt.size(), &n)) std::abort();
  OSSL_PARAM get[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + pt.size(), kAeadTagSize),
                       OSSL_PARAM_construct_end()};
  if (!EVP_CIPHER_CTX_get_params(c.ctx, get)) std::abort();
}

bool SslOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ct,
             std::span<const uint8_t> ad) {
  if (ct.size() < kAeadTagSize) return false;
  const size_t n = ct.size() - kAeadTagSize;
  CipherCtx& c = DecCtx();
  int len = 0;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + n, kAeadTagSize);  // in-place opening overwrites nothing past n, but be explicit
  const bool ok = c.Start(false, key, nonce, tag) &&
                  (ad.empty() || EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()))) &&
                  (n == 0 || EVP_DecryptUpdate(c.ctx, out, &len, ct.data(), static_cast<int>(n))) &&
                  EVP_DecryptFinal_ex(c.ctx, out + n, &len) == 1;
  // A message that failed part-way may leave the context mid-message; the
  // next one starts from a fresh initialisation rather than from that state.
  if (!ok) c.keyed = false;
  return ok;
}

void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The transport path, composed as RFC 8439 section 2.8 does it: the
// Poly1305 key is the first half of keystream block 0, the message is
// XORed with blocks 1 onwards, and the tag covers the ciphertext, its
// padding to 16 bytes and the two lengths. OpenSSL's AEAD computes block 0
// in a call of its own; here one call of its raw cipher runs from block 0
// over the kTransportFront bytes in front of the message and the message.
// Both algorithms are called through their provider's functions: per
// message the EVP layer's set-up of the IV and of the MAC cost 65 ns of
// about 800.
struct TransportFns {
  EVP_CIPHER* cipher = nullptr;  // kept: they hold the providers for the life of the process
  EVP_MAC* mac = nullptr;
  void* cipherProv = nullptr;
  void* macProv = nullptr;
  OSSL_FUNC_cipher_newctx_fn* cipherNew = nullptr;
  OSSL_FUNC_cipher_freectx_fn* cipherFree = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* cipherInit = nullptr;
  OSSL_FUNC_cipher_update_fn* cipherUpdate = nullptr;
  OSSL_FUNC_mac_newctx_fn* macNew = nullptr;
  OSSL_FUNC_mac_freectx_fn* macFree = nullptr;
  OSSL_FUNC_mac_init_fn* macInit = nullptr;
  OSSL_FUNC_mac_update_fn* macUpdate = nullptr;
  OSSL_FUNC_mac_final_fn* macFinal = nullptr;
};

TransportFns LoadTransportFns() {
  TransportFns f;
  f.cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  f.mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (!f.cipher || !f.mac) std::abort();
  const ProviderImplementation c = FindImplementation(EVP_CIPHER_get0_provider(f.cipher), OSSL_OP_CIPHER, "ChaCha20");
  const ProviderImplementation m = FindImplementation(EVP_MAC_get0_provider(f.mac), OSSL_OP_MAC, "POLY1305");
  f.cipherProv = c.provCtx;
  f.cipherNew = OSSL_FUNC_cipher_newctx(c.Require(OSSL_FUNC_CIPHER_NEWCTX));
  f.cipherFree = OSSL_FUNC_cipher_freectx(c.Require(OSSL_FUNC_CIPHER_FREECTX));
  f.cipherInit = OSSL_FUNC_cipher_encrypt_init(c.Require(OSSL_FUNC_CIPHER_ENCRYPT_INIT));
  f.cipherUpdate = OSSL_FUNC_cipher_update(c.Require(OSSL_FUNC_CIPHER_UPDATE));
  f.macProv = m.provCtx;
  f.macNew = OSSL_FUNC_mac_newctx(m.Require(OSSL_FUNC_MAC_NEWCTX));
  f.macFree = OSSL_FUNC_mac_freectx(m.Require(OSSL_FUNC_MAC_FREECTX));
  f.macInit = OSSL_FUNC_mac_init(m.Require(OSSL_FUNC_MAC_INIT));
  f.macUpdate = OSSL_FUNC_mac_update(m.Require(OSSL_FUNC_MAC_UPDATE));
  f.macFinal = OSSL_FUNC_mac_final(m.Require(OSSL_FUNC_MAC_FINAL));
  return f;
}

const TransportFns& Transport() {
  static const TransportFns f = LoadTransportFns();
  return f;
}

// One cipher and one MAC context per thread and direction, the cipher keyed
// when the key changes; per message only its IV (32-bit block counter 0,
// then the nonce) is set.
struct TransportCtx {
  const TransportFns& fns = Transport();
  void* cipher = fns.cipherNew(fns.cipherProv);
  void* mac = fns.macNew(fns.macProv);
  bool keyed = false;
  uint8_t key[32] = {};
  std::vector<uint8_t> scratch;  // opening: block 0 and the plaintext, until the tag verifies

  TransportCtx() {
    if (!cipher || !mac) std::abort();
  }
  ~TransportCtx() {
    OPENSSL_cleanse(key, sizeof key);
    if (!scratch.empty()) OPENSSL_cleanse(scratch.data(), scratch.size());
    fns.macFree(mac);
    fns.cipherFree(cipher);
  }
  TransportCtx(const TransportCtx&) = delete;
  TransportCtx& operator=(const TransportCtx&) = delete;

  // Keystream from block 0 of the message with this key and counter, XORed
  // over in[0, len) into out.
  [[nodiscard]] bool Keystream(const uint8_t* k, uint64_t counter, const uint8_t* in, uint8_t* out, size_t len) {
    uint8_t iv[16] = {};
    CounterNonce(iv + 4, counter);
    const bool rekey = !keyed || !SameKey(key, k);
    if (!fns.cipherInit(cipher, rekey ? k : nullptr, rekey ? sizeof key : 0, iv, sizeof iv, nullptr)) {
      keyed = false;
      return false;
    }
    if (rekey) {
      std::memcpy(key, k, sizeof key);
      keyed = true;
    }
    size_t n = 0;
    return fns.cipherUpdate(cipher, out, &n, len, in, len) == 1 && n == len;
  }

  // The tag of ciphertext c[0, n) with no additional data.
  [[nodiscard]] bool Tag(const uint8_t otk[32], const uint8_t* c, size_t n, uint8_t tag[kAeadTagSize]) {
    uint8_t tail[32] = {};
    const size_t pad = (16 - n % 16) % 16;
    for (int i = 0; i < 8; ++i) tail[pad + 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    size_t len = 0;
    return fns.macInit(mac, otk, 32, nullptr) == 1 && (n == 0 || fns.macUpdate(mac, c, n) == 1) &&
           fns.macUpdate(mac, tail, pad + 16) == 1 && fns.macFinal(mac, tag, &len, kAeadTagSize) == 1 &&
           len == kAeadTagSize;
  }
};

// The one-time key: block 0's keystream is what the cipher wrote over the
// front bytes, XORed with what they held.
void OneTimeKey(uint8_t otk[32], const uint8_t* written, const uint8_t* held) {
  for (size_t i = 0; i < 32; ++i) otk[i] = written[i] ^ held[i];
}

// How many bytes from the front the cipher runs over for a message of n
// bytes: to the end of its last 64-byte block when the room reaches there.
size_t CipherLength(size_t n, size_t room) {
  const size_t whole = (kTransportFront + n + 63) & ~size_t{63};
  return whole - kTransportFront <= room ? whole : kTransportFront + n;
}

}  // namespace

void SealTransport(uint8_t* p, size_t n, size_t room, const uint8_t key[32], uint64_t counter) {
  thread_local TransportCtx c;
  uint8_t* front = p - kTransportFront;
  uint8_t held[kTransportFront], otk[32];
  std::memcpy(held, front, sizeof held);
  if (!c.Keystream(key, counter, front, front, CipherLength(n, room))) std::abort();
  OneTimeKey(otk, front, held);
  std::memcpy(front, held, sizeof held);
  const bool ok = c.Tag(otk, p, n, p + n);
  OPENSSL_cleanse(otk, sizeof otk);
  if (!ok) std::abort();
}

bool OpenTransport(uint8_t* p, size_t sealedLen, size_t room, const uint8_t key[32], uint64_t counter) {
  if (sealedLen < kAeadTagSize) return false;
  const size_t n = sealedLen - kAeadTagSize;
  const size_t length = CipherLength(n, room);
  thread_local TransportCtx c;
  // Deciphered beside the message, which the tag is computed over and
  // which stays as it came until the tag verifies.
  if (c.scratch.size() < length) c.scratch.resize(length);
  const uint8_t* front = p - kTransportFront;
  uint8_t otk[32], tag[kAeadTagSize];
  bool ok = c.Keystream(key, counter, front, c.scratch.data(), length);
  if (ok) {
    OneTimeKey(otk, c.scratch.data(), front);
    ok = c.Tag(otk, p, n, tag) && CRYPTO_memcmp(tag, p + n, kAeadTagSize) == 0;
    OPENSSL_cleanse(otk, sizeof otk);
  }
  if (ok) std::memcpy(p, c.scratch.data() + kTransportFront, n);
  return ok;
}

void ChaChaPolySealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                         std::span<const uint8_t> pt, std::span<const uint8_t> ad, AeadBackend backend) {
  if (backend == AeadBackend::kOpenSSL) return SslSeal(out, key, nonce, pt, ad);
  EnsureSodium();
  unsigned long long tagLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + pt.size(), &tagLen, pt.data(), pt.size(),
                                                     ad.data(), ad.size(), nullptr, nonce, key);
}

bool ChaChaPolyOpenNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                         std::span<const uint8_t> ct, std::span<const uint8_t> ad, AeadBackend backend) {
  if (ct.size() < kAeadTagSize) return false;
  if (backend == AeadBackend::kOpenSSL) return SslOpen(out, key, nonce, ct, ad);
  const size_t n = ct.size() - kAeadTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ct.data(), n, ct.data() + n, ad.data(),
                                                            ad.size(), nonce, key) == 0;
}

void ChaChaPolySeal(uint8_t* out, const uint8_t key[32], uint64_t counter, std::span<const uint8_t> pt,
                    std::span<const uint8_t> ad, AeadBackend backend) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  ChaChaPolySealNonce(out, key, nonce, pt, ad, backend);
}

bool ChaChaPolyOpen(uint8_t* out, const uint8_t key[32], uint64_t counter, std::span<const uint8_t> ct,
                    std::span<const uint8_t> ad, AeadBackend backend) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return ChaChaPolyOpenNonce(out, key, nonce, ct, ad, backend);
}

void XChaChaPolySeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], std::span<const uint8_t> pt,
                     std::span<const uint8_t> ad) {
  EnsureSodium();
  unsigned long long tagLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + pt.size(), &tagLen, pt.data(), pt.size(),
                                                      ad.data(), ad.size(), nullptr, nonce, key);
}

bool XChaChaPolyOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], std::span<const uint8_t> ct,
                     std::span<const uint8_t> ad) {
  if (ct.size() < kAeadTagSize) return false;
  const size_t n = ct.size() - kAeadTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, ct.data(), n, ct.data() + n, ad.data(),
                                                             ad.size(), nonce, key) == 0;
}

}  // namespace tavrio::crypto
