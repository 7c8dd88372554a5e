#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "crypto/x25519.h"

namespace tavrio::crypto {
namespace {

// One context per thread and direction. The cipher is set up once; the key
// is set only when it differs from the one the context already holds (a
// keypair's messages arrive in long runs on a worker), so per message only
// the nonce and the data go through OpenSSL's parameter machinery.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = false;
  bool keyed = false;
  uint8_t key[32] = {};
  ~CipherCtx() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }

  // Readies the context for one message under key and nonce.
  void Start(bool encrypt, const uint8_t* k, const uint8_t* nonce) {
    if (!ready) {
      if (!EVP_CipherInit_ex2(ctx, Cipher(), nullptr, nullptr, encrypt ? 1 : 0, nullptr)) std::abort();
      ready = true;
    }
    const bool sameKey = keyed && CRYPTO_memcmp(key, k, sizeof key) == 0;
    if (!EVP_CipherInit_ex2(ctx, nullptr, sameKey ? nullptr : k, nonce, encrypt ? 1 : 0, nullptr)) std::abort();
    if (!sameKey) {
      std::memcpy(key, k, sizeof key);
      keyed = true;
    }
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
  c.Start(true, key, nonce);
  int n = 0;
  if (!ad.empty() && !EVP_EncryptUpdate(c.ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()))) std::abort();
  if (!pt.empty() && !EVP_EncryptUpdate(c.ctx, out, &n, pt.data(), static_cast<int>(pt.size()))) std::abort();
  if (!EVP_EncryptFinal_ex(c.ctx, out + pt.size(), &n)) std::abort();
  if (!EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + pt.size())) std::abort();
}

bool SslOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ct,
             std::span<const uint8_t> ad) {
  if (ct.size() < kAeadTagSize) return false;
  const size_t n = ct.size() - kAeadTagSize;
  CipherCtx& c = DecCtx();
  int len = 0;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + n, kAeadTagSize);  // in-place opening overwrites nothing past n, but be explicit
  c.Start(false, key, nonce);
  if (!ad.empty() && !EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()))) return false;
  if (n > 0 && !EVP_DecryptUpdate(c.ctx, out, &len, ct.data(), static_cast<int>(n))) return false;
  if (!EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag)) return false;
  return EVP_DecryptFinal_ex(c.ctx, out + n, &len) == 1;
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
