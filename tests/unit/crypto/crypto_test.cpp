// Known-answer tests for the crypto wrappers: RFC 7748 (X25519), RFC 8439
// (ChaCha20-Poly1305), the XChaCha20-Poly1305 draft vector, RFC 7693 and the
// BLAKE2s keyed vectors, HMAC against OpenSSL's own and the KDF against its definition.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/x25519.h"

namespace tavrio::crypto {
namespace {

std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
Key32 Key(const std::string& h) {
  Key32 k{};
  auto v = Hex(h);
  std::memcpy(k.data(), v.data(), 32);
  return k;
}
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}
Bytes Str(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(X25519, Rfc7748DiffieHellman) {
  const Key32 alicePriv = Key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bobPriv = Key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(X25519Base(alicePriv)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(X25519Base(bobPriv)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key32 s1{}, s2{};
  ASSERT_TRUE(X25519(s1, alicePriv, X25519Base(bobPriv)));
  ASSERT_TRUE(X25519(s2, bobPriv, X25519Base(alicePriv)));
  EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
}

TEST(X25519, Rfc7748ScalarMultAndLowOrderPoint) {
  Key32 out{};
  ASSERT_TRUE(X25519(out, Key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     Key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(ToHex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The all-zero public key is a low-order point: the shared secret would be
  // zero and must be reported as a failure.
  EXPECT_FALSE(X25519(out, NewPrivateKey(), Key32{}));
}

TEST(X25519, ClampAndFreshKeys) {
  Key32 k;
  k.fill(0xff);
  ClampPrivateKey(k);
  EXPECT_EQ(k[0], 0xf8);
  EXPECT_EQ(k[31], 0x7f);
  EXPECT_NE(NewPrivateKey(), NewPrivateKey());
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

TEST(ChaChaPoly, Rfc8439AeadVectorBothBackends) {
  const auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = Hex("070000004041424344454647");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  for (AeadBackend b : {AeadBackend::kSodium, AeadBackend::kOpenSSL}) {
    SCOPED_TRACE(b == AeadBackend::kSodium ? "sodium" : "openssl");
    std::vector<uint8_t> ct(kSunscreen.size() + kAeadTagSize);
    ChaChaPolySealNonce(ct.data(), key.data(), nonce.data(), Str(kSunscreen), ad, b);
    EXPECT_EQ(ToHex(ct), want);
    std::vector<uint8_t> pt(kSunscreen.size());
    ASSERT_TRUE(ChaChaPolyOpenNonce(pt.data(), key.data(), nonce.data(), ct, ad, b));
    EXPECT_EQ(std::string(pt.begin(), pt.end()), kSunscreen);
    // Any flipped bit, in the ciphertext, the tag or the associated data, fails.
    for (size_t pos : {size_t{0}, ct.size() - 1}) {
      auto bad = ct;
      bad[pos] ^= 1;
      EXPECT_FALSE(ChaChaPolyOpenNonce(pt.data(), key.data(), nonce.data(), bad, ad, b));
    }
    auto badAd = ad;
    badAd[0] ^= 1;
    EXPECT_FALSE(ChaChaPolyOpenNonce(pt.data(), key.data(), nonce.data(), ct, badAd, b));
    EXPECT_FALSE(ChaChaPolyOpenNonce(pt.data(), key.data(), nonce.data(), std::span(ct).first(15), ad, b));
  }
}

// The OpenSSL path keeps a thread's context keyed between messages: keys
// that alternate on one thread (peers, a new keypair), failed opens in
// between (another key, then a changed byte under the same key), and an ad
// all give what libsodium gives.
TEST(ChaChaPoly, AlternatingKeysOnOneThreadMatchTheOtherBackend) {
  uint8_t keys[3][32];
  for (auto& k : keys) RandomBytes(k, sizeof k);
  const uint8_t ad[5] = {1, 2, 3, 4, 5};
  std::vector<uint8_t> msg(300);
  RandomBytes(msg.data(), msg.size());
  for (int round = 0; round < 12; ++round) {
    const uint8_t* key = keys[round % 3 == 1 ? 1 : 0];  // a, b, a, a, b, a, ...; keys[2] never seals
    const uint64_t counter = 1000 + round;
    const std::span<const uint8_t> withAd = round % 2 ? std::span<const uint8_t>(ad) : std::span<const uint8_t>();
    std::vector<uint8_t> want(msg.size() + 16), got(msg.size() + 16);
    ChaChaPolySeal(want.data(), key, counter, msg, withAd, AeadBackend::kSodium);
    ChaChaPolySeal(got.data(), key, counter, msg, withAd, AeadBackend::kOpenSSL);
    ASSERT_EQ(got, want) << "round " << round;
    std::vector<uint8_t> out(msg.size());
    EXPECT_FALSE(ChaChaPolyOpen(out.data(), keys[2], counter, got, withAd, AeadBackend::kOpenSSL))
        << "another key must not open it, round " << round;
    std::vector<uint8_t> tampered = got;
    tampered[round * 7 % tampered.size()] ^= 0x20;
    EXPECT_FALSE(ChaChaPolyOpen(out.data(), key, counter, tampered, withAd, AeadBackend::kOpenSSL))
        << "a changed byte must fail, round " << round;
    ASSERT_TRUE(ChaChaPolyOpen(out.data(), key, counter, got, withAd, AeadBackend::kOpenSSL)) << "round " << round;
    EXPECT_EQ(out, msg);
  }
}

TEST(ChaChaPoly, CounterNonceInPlaceAndBackendsAgree) {
  uint8_t key[32];
  RandomBytes(key, sizeof key);
  for (size_t len : {size_t{0}, size_t{1}, size_t{16}, size_t{1420}}) {
    std::vector<uint8_t> msg(len);
    RandomBytes(msg.data(), len);
    std::vector<uint8_t> a(len + 16), b(len + 16);
    ChaChaPolySeal(a.data(), key, 0x0102030405060708ULL, msg, {}, AeadBackend::kSodium);
    if (len > 0) std::memcpy(b.data(), msg.data(), len);
    ChaChaPolySeal(b.data(), key, 0x0102030405060708ULL, std::span(b).first(len), {}, AeadBackend::kOpenSSL);
    EXPECT_EQ(a, b) << len;
    ASSERT_TRUE(ChaChaPolyOpen(b.data(), key, 0x0102030405060708ULL, b, {}, AeadBackend::kSodium));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), b.begin()));
    EXPECT_FALSE(ChaChaPolyOpen(b.data(), key, 7, a, {}, AeadBackend::kOpenSSL));
  }
  // The counter is placed little-endian after four zero bytes.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> x(16), y(16);
  ChaChaPolySeal(x.data(), key, 0x0102030405060708ULL, {}, {}, AeadBackend::kSodium);
  ChaChaPolySealNonce(y.data(), key, nonce, {}, {}, AeadBackend::kSodium);
  EXPECT_EQ(x, y);
}

// The transport path runs the cipher from block 0 over the bytes in front
// of the message: it must give exactly what the AEAD gives, across block
// and Poly1305 boundaries, leave those bytes as they were, and leave a
// message that fails to open untouched. With room past the message the
// cipher runs on to the end of its last block: sealing may change bytes
// up to there but none beyond the room, opening changes none. Keys
// alternate on the thread, as peers and new keypairs make them.
TEST(ChaChaPoly, TransportPathMatchesTheAeadAndKeepsTheBytesAround) {
  uint8_t keys[2][32];
  for (auto& k : keys) RandomBytes(k, sizeof k);
  const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 447, 448, 449, 1419, 1420, 1421, 2060};
  constexpr size_t kGuard = 64;  // bytes past the room, which nothing may change
  int round = 0;
  for (size_t len : lengths) {
    for (size_t extra : {size_t{0}, size_t{63}}) {
      SCOPED_TRACE(testing::Message() << len << " bytes, room for " << extra << " more");
      const uint8_t* key = keys[round++ % 2];
      const uint64_t counter = 0x0102030405060708ULL + len;
      std::vector<uint8_t> msg(len);
      RandomBytes(msg.data(), len);
      std::vector<uint8_t> want(len + kAeadTagSize);
      ChaChaPolySeal(want.data(), key, counter, msg, {}, AeadBackend::kSodium);

      const size_t room = len + kAeadTagSize + extra;
      std::vector<uint8_t> buf(kTransportFront + room + kGuard);
      RandomBytes(buf.data(), buf.size());
      const std::vector<uint8_t> front(buf.begin(), buf.begin() + kTransportFront);
      const std::vector<uint8_t> guard(buf.end() - kGuard, buf.end());
      uint8_t* p = buf.data() + kTransportFront;
      if (len > 0) std::memcpy(p, msg.data(), len);
      SealTransport(p, len, room, key, counter);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), p)) << "sealed differently from the AEAD";
      ASSERT_TRUE(std::equal(front.begin(), front.end(), buf.begin())) << "the bytes in front changed";
      ASSERT_TRUE(std::equal(guard.begin(), guard.end(), buf.end() - kGuard)) << "a byte past the room changed";

      const std::vector<uint8_t> sealed(p, p + len + kAeadTagSize);
      struct Bad {
        const char* name;
        size_t flip;  // byte to change, or SIZE_MAX for none
        const uint8_t* key;
        uint64_t counter;
      };
      const Bad bad[] = {
          {"a changed ciphertext byte", len / 2, key, counter},
          {"a changed tag byte", len + kAeadTagSize - 1, key, counter},
          {"another key", SIZE_MAX, keys[round % 2], counter},
          {"another counter", SIZE_MAX, key, counter + 1},
      };
      for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        if (len == 0 && b.flip == 0) continue;
        std::copy(sealed.begin(), sealed.end(), p);
        if (b.flip != SIZE_MAX) p[b.flip] ^= 0x10;
        const std::vector<uint8_t> before(buf.begin(), buf.end());
        EXPECT_FALSE(OpenTransport(p, len + kAeadTagSize, room, b.key, b.counter));
        EXPECT_EQ(buf, before) << "a message that fails must stay as it came";
      }
      std::copy(sealed.begin(), sealed.end(), p);
      std::vector<uint8_t> expect(buf.begin(), buf.end());
      std::copy(msg.begin(), msg.end(), expect.begin() + kTransportFront);
      ASSERT_TRUE(OpenTransport(p, len + kAeadTagSize, room, key, counter));
      EXPECT_EQ(buf, expect) << "opening changed more than the plaintext";
    }
  }
  uint8_t shortMsg[kTransportFront + kAeadTagSize - 1] = {};
  EXPECT_FALSE(OpenTransport(shortMsg + kTransportFront, kAeadTagSize - 1, kAeadTagSize - 1, keys[0], 0));
}

TEST(XChaChaPoly, DraftVector) {
  const auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> ct(kSunscreen.size() + 16);
  XChaChaPolySeal(ct.data(), key.data(), nonce.data(), Str(kSunscreen), ad);
  EXPECT_EQ(ToHex(ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
            "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da"
            "9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> pt(kSunscreen.size());
  ASSERT_TRUE(XChaChaPolyOpen(pt.data(), key.data(), nonce.data(), ct, ad));
  ct[3] ^= 0x80;
  EXPECT_FALSE(XChaChaPolyOpen(pt.data(), key.data(), nonce.data(), ct, ad));
}

TEST(Blake2s, Rfc7693AndKeyedVectors) {
  EXPECT_EQ(ToHex(Blake2s256({Str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(Blake2s256({Str("a"), Str(""), Str("bc")}), Blake2s256({Str("abc")}));
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  uint8_t out[32];
  Blake2sMac(out, 32, key, {});
  EXPECT_EQ(ToHex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  const uint8_t zero = 0;
  Blake2sMac(out, 32, key, {Bytes(&zero, 1)});
  EXPECT_EQ(ToHex(out), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
  // A 16-byte output is its own parameter block, not a truncated 32-byte MAC.
  uint8_t out16[16];
  Blake2sMac(out16, 16, key, {});
  EXPECT_NE(0, std::memcmp(out16, out, 16));
}

TEST(Blake2s, WireGuardConstructionHashes) {
  const auto ck = Blake2s256({Str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(ToHex(ck), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(ToHex(Blake2s256({ck, Str("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// HMAC from OpenSSL's own MAC implementation, as an independent reference.
std::array<uint8_t, 32> LibraryHmac(Bytes key, Bytes msg) {
  std::array<uint8_t, 32> out{};
  static const uint8_t kNoKey = 0;  // OpenSSL refuses a null key; an empty one must still be set
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "BLAKE2S-256", nullptr, key.empty() ? &kNoKey : key.data(), key.size(),
                 msg.data(), msg.size(), out.data(), out.size(), &n) ||
      n != out.size()) {
    ADD_FAILURE() << "OpenSSL HMAC failed";
  }
  return out;
}

TEST(Hkdf, HmacAndKdfMatchDefinitions) {
  for (size_t keyLen : {size_t{0}, size_t{32}, size_t{64}, size_t{100}}) {
    std::vector<uint8_t> key(keyLen, 0x0b);
    EXPECT_EQ(HmacBlake2s(key, {Str("Hi There")}), LibraryHmac(key, Str("Hi There"))) << keyLen;
    // Parts are MACed as their concatenation.
    EXPECT_EQ(HmacBlake2s(key, {Str("Hi "), Str(""), Str("There")}), LibraryHmac(key, Str("Hi There"))) << keyLen;
  }
  const auto ck = Blake2s256({Str("chain")});
  const auto input = Blake2s256({Str("input")});
  std::array<uint8_t, 32> outs[3];
  Kdf(outs, 3, ck, input);
  const auto tau0 = LibraryHmac(ck, input);
  const uint8_t one = 1, two = 2, three = 3;
  const auto t1 = LibraryHmac(tau0, Bytes(&one, 1));
  std::vector<uint8_t> m2(t1.begin(), t1.end());
  m2.push_back(two);
  const auto t2 = LibraryHmac(tau0, m2);
  std::vector<uint8_t> m3(t2.begin(), t2.end());
  m3.push_back(three);
  EXPECT_EQ(outs[0], t1);
  EXPECT_EQ(outs[1], t2);
  EXPECT_EQ(outs[2], LibraryHmac(tau0, m3));
  std::array<uint8_t, 32> two_[2];
  Kdf(two_, 2, ck, input);
  EXPECT_EQ(two_[1], t2);
}

}  // namespace
}  // namespace tavrio::crypto
