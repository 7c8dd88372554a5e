#include "crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "crypto/x25519.h"

namespace tavrio::crypto {
namespace {

// One context per thread and direction, keyed only when the key differs
// from the one it holds (a keypair's messages arrive in long runs on a
// worker). Per message only the nonce (and, when opening, the expected tag)
// go in, through one prebuilt parameter list: the whole 12-byte nonce is the
// AEAD's "fixed IV", which this cipher takes as the nonce of the next
// message. A full re-initialisation per message cost about twice as much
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
    if (!keyed || CRYPTO_memcmp(key, k, sizeof key) != 0) {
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

}  // namespace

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
