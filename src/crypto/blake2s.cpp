#include "crypto/blake2s.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "crypto/provider_functions.h"

namespace tavrio::crypto {
namespace {

// BLAKE2s-256 through the provider's own digest functions. Every
// EVP_DigestInit_ex frees and re-allocates the provider's context and looks
// for an ENGINE under a global lock, which cost a fifth of an HMAC of a
// 32-byte key; a handshake runs about a hundred of these hashes.
struct DigestFns {
  EVP_MD* md = nullptr;  // kept: it holds the provider for the life of the process
  void* provCtx = nullptr;
  OSSL_FUNC_digest_newctx_fn* newCtx = nullptr;
  OSSL_FUNC_digest_freectx_fn* freeCtx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
};

DigestFns LoadDigestFns() {
  DigestFns f;
  f.md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!f.md) std::abort();
  const ProviderImplementation impl = FindImplementation(EVP_MD_get0_provider(f.md), OSSL_OP_DIGEST, "BLAKE2S-256");
  f.provCtx = impl.provCtx;
  f.newCtx = OSSL_FUNC_digest_newctx(impl.Require(OSSL_FUNC_DIGEST_NEWCTX));
  f.freeCtx = OSSL_FUNC_digest_freectx(impl.Require(OSSL_FUNC_DIGEST_FREECTX));
  f.init = OSSL_FUNC_digest_init(impl.Require(OSSL_FUNC_DIGEST_INIT));
  f.update = OSSL_FUNC_digest_update(impl.Require(OSSL_FUNC_DIGEST_UPDATE));
  f.final = OSSL_FUNC_digest_final(impl.Require(OSSL_FUNC_DIGEST_FINAL));
  return f;
}

const DigestFns& Fns() {
  static const DigestFns f = LoadDigestFns();
  return f;
}

// One provider context per thread, reused for every hash. Finishing a hash
// wipes the context, so no keyed state stays in it between calls.
class Digest {
 public:
  Digest() : ctx_(Fns().newCtx(Fns().provCtx)) {
    if (!ctx_) std::abort();
  }
  ~Digest() { Fns().freeCtx(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Init() {
    if (!Fns().init(ctx_, nullptr)) std::abort();
  }
  void Update(Bytes p) {
    if (!p.empty() && !Fns().update(ctx_, p.data(), p.size())) std::abort();
  }
  void Final(std::array<uint8_t, 32>& out) {
    size_t n = 0;
    if (!Fns().final(ctx_, out.data(), &n, out.size()) || n != out.size()) std::abort();
  }

 private:
  void* ctx_;
};

Digest& ThreadDigest() {
  thread_local Digest d;
  return d;
}

EVP_MAC* Blake2sMacAlgo() {
  static EVP_MAC* m = [] {
    EVP_MAC* x = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!x) std::abort();
    return x;
  }();
  return m;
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
  Digest& d = ThreadDigest();
  d.Init();
  for (Bytes p : parts) d.Update(p);
  d.Final(out);
  return out;
}

void Blake2sMac(uint8_t* out, size_t outLen, Bytes key, std::initializer_list<Bytes> parts) {
  size_t size = outLen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  thread_local MacCtx c;
  RunMac(c, Blake2sMacAlgo(), params, key, parts, out, outLen);
}

// HMAC composed over the thread's digest: through OpenSSL's MAC interface
// the same construction cost 1.7 times as much (parameter plumbing, key
// schedules re-run on every init), and a handshake runs about forty of them.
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
  Digest& d = ThreadDigest();
  std::array<uint8_t, 32> inner{}, out{};
  d.Init();
  d.Update(pad);
  for (Bytes p : parts) d.Update(p);
  d.Final(inner);
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  d.Init();
  d.Update(pad);
  d.Update(inner);
  d.Final(out);
  // Leave no keyed state behind: the pads and the inner hash (the digest
  // wipes itself when finished).
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner.data(), inner.size());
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
