#include "crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

namespace tavrio::crypto {
namespace {

// Fetched algorithm objects are immutable and shared by every thread.
const EVP_MD* Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMacAlgo() {
  static EVP_MAC* m = [] {
    EVP_MAC* x = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!x) std::abort();
    return x;
  }();
  return m;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// One reusable context per thread avoids an allocation per hash.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local MdCtx c;
  return c.ctx;
}

// One keyed-BLAKE2s context per thread, set up (output size set) on first
// use and re-keyed per call rather than made anew. After each use the
// context is re-keyed with a dummy key, so no cookie secret stays in it.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

void RunMac(MacCtx& c, EVP_MAC* algo, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
            uint8_t* out, size_t outLen) {
  const bool fresh = c.ctx == nullptr;
  if (fresh) c.ctx = EVP_MAC_CTX_new(algo);
  if (!c.ctx) std::abort();
  // A null key means "keep the previous key" to OpenSSL; an empty key must
  // still be set, so point at a dummy byte.
  static const uint8_t kNoKey = 0;
  const uint8_t* k = key.empty() ? &kNoKey : key.data();
  if (!EVP_MAC_init(c.ctx, k, key.size(), params)) std::abort();
  for (Bytes p : parts) {
    if (!p.empty() && !EVP_MAC_update(c.ctx, p.data(), p.size())) std::abort();
  }
  size_t n = 0;
  if (!EVP_MAC_final(c.ctx, out, &n, outLen) || n != outLen) std::abort();
  if (!EVP_MAC_init(c.ctx, &kNoKey, 1, nullptr)) std::abort();
}

}  // namespace

std::array<uint8_t, 32> Blake2s256(std::initializer_list<Bytes> parts) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = ThreadMdCtx();
  if (!EVP_DigestInit_ex(ctx, Md(), nullptr)) std::abort();
  for (Bytes p : parts) {
    if (!p.empty() && !EVP_DigestUpdate(ctx, p.data(), p.size())) std::abort();
  }
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(ctx, out.data(), &n) || n != 32) std::abort();
  return out;
}

void Blake2sMac(uint8_t* out, size_t outLen, Bytes key, std::initializer_list<Bytes> parts) {
  size_t size = outLen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  thread_local MacCtx c;
  RunMac(c, Blake2sMacAlgo(), params, key, parts, out, outLen);
}

// HMAC composed over the thread's digest context: through OpenSSL's MAC
// interface the same construction cost 1.7 times as much (parameter
// plumbing, key schedules re-run on every init), and a handshake runs
// about forty of them.
std::array<uint8_t, 32> HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  constexpr size_t kBlock = 64;
  uint8_t pad[kBlock] = {};
  if (key.size() > kBlock) {
    const auto h = Blake2s256({key});
    std::memcpy(pad, h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (uint8_t& b : pad) b ^= 0x36;
  EVP_MD_CTX* ctx = ThreadMdCtx();
  std::array<uint8_t, 32> inner{}, out{};
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex(ctx, Md(), nullptr) && EVP_DigestUpdate(ctx, pad, kBlock);
  for (Bytes p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx, p.data(), p.size()));
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &n) && n == inner.size();
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(ctx, Md(), nullptr) && EVP_DigestUpdate(ctx, pad, kBlock) &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) && EVP_DigestFinal_ex(ctx, out.data(), &n) &&
       n == out.size();
  // Leave no keyed state behind: the pads, the inner hash, the context.
  ok = ok && EVP_DigestInit_ex(ctx, Md(), nullptr);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) std::abort();
  return out;
}

void Kdf(std::array<uint8_t, 32>* outs, int n, Bytes key, Bytes input) {
  std::array<uint8_t, 32> tau0 = HmacBlake2s(key, {input});
  std::array<uint8_t, 32> prev{};
  for (int i = 1; i <= n; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    if (i == 1) {
      prev = HmacBlake2s(tau0, {Bytes(&counter, 1)});
    } else {
      prev = HmacBlake2s(tau0, {Bytes(prev), Bytes(&counter, 1)});
    }
    outs[i - 1] = prev;
  }
  std::memset(tau0.data(), 0, tau0.size());
}

}  // namespace tavrio::crypto
