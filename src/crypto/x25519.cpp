#include "crypto/x25519.h"

#include <sodium.h>

#include <cstdlib>

namespace tavrio::crypto {
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void ClampPrivateKey(Key32& key) {
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
}

Key32 X25519Base(const Key32& privateKey) {
  EnsureSodium();
  Key32 out{};
  crypto_scalarmult_base(out.data(), privateKey.data());
  return out;
}

bool X25519(Key32& out, const Key32& privateKey, const Key32& publicKey) {
  EnsureSodium();
  // libsodium already refuses an all-zero result with -1.
  return crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) == 0;
}

Key32 NewPrivateKey() {
  Key32 k;
  RandomBytes(k.data(), k.size());
  ClampPrivateKey(k);
  return k;
}

void RandomBytes(void* out, size_t n) {
  if (n == 0) return;  // an empty span may carry a null pointer
  EnsureSodium();
  randombytes_buf(out, n);
}

}  // namespace tavrio::crypto
