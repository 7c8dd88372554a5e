// Transport sealing/opening of 1420-byte messages through the engine's
// crypto path against the libraries' own ChaCha20-Poly1305 on the same
// buffers, and full Noise handshakes per second on one core.
//
// Read the results as ratios: BM_Engine*/BM_Library* bytes_per_second.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/resident_memory.h"
#include "conn/memory_bind.h"
#include "crypto/aead.h"
#include "crypto/x25519.h"
#include "device/constants.h"
#include "device/device.h"
#include "device/keypair.h"
#include "device/message_buffer.h"
#include "device/messages.h"
#include "device/peer.h"
#include "tun/memory_device.h"

namespace tavrio {
namespace {

constexpr size_t kPacket = 1420;

struct Buffers {
  uint8_t key[32];
  std::vector<uint8_t> msg = std::vector<uint8_t>(device::kMaxMessageSize);
  Buffers() {
    crypto::RandomBytes(key, sizeof key);
    crypto::RandomBytes(msg.data(), msg.size());
  }
};

// Reference: libsodium's IETF ChaCha20-Poly1305, in place, seal then open.
void BM_LibrarySodiumSealOpen1420(benchmark::State& state) {
  Buffers b;
  uint8_t nonce[12] = {};
  uint64_t n = 0;
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  for (auto _ : state) {
    std::memcpy(nonce + 4, &n, 8);
    ++n;
    uint8_t* p = b.msg.data() + 16;
    unsigned long long tagLen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + kPacket, &tagLen, p, kPacket, nullptr, 0, nullptr, nonce,
                                                       b.key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(p, nullptr, p, kPacket, p + kPacket, nullptr, 0, nonce,
                                                           b.key) != 0) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_LibrarySodiumSealOpen1420);

// Reference: OpenSSL EVP ChaCha20-Poly1305 on its fastest per-message
// path: one context per direction keyed once; per message only the nonce
// (as the AEAD's fixed IV, which this cipher takes whole), the data and the
// tag, each through one prebuilt parameter list rather than a
// re-initialisation and ctrl calls.
void BM_LibraryOpenSSLSealOpen1420(benchmark::State& state) {
  Buffers b;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, b.key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, b.key, nullptr);
  uint8_t nonce[12] = {};
  uint8_t tag[16];
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &n, 8);
    ++n;
    uint8_t* p = b.msg.data() + 16;
    int len = 0;
    OSSL_PARAM seal[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, 12),
                          OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(enc, seal);
    EVP_EncryptUpdate(enc, p, &len, p, kPacket);
    EVP_EncryptFinal_ex(enc, p + kPacket, &len);
    OSSL_PARAM getTag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, p + kPacket, 16),
                            OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_get_params(enc, getTag);
    std::memcpy(tag, p + kPacket, 16);
    OSSL_PARAM open[3] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, 12),
                          OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                          OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(dec, open);
    EVP_DecryptUpdate(dec, p, &len, p, kPacket);
    if (EVP_DecryptFinal_ex(dec, p + kPacket, &len) != 1) state.SkipWithError("open failed");
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_LibraryOpenSSLSealOpen1420);

// What `openssl speed -aead -evp chacha20-poly1305` reports (OpenSSL 3.0):
// for this cipher it runs its plain update loop, one EncryptUpdate per
// block on a context initialised once, with no nonce, no tag and no
// finalisation per message. So it is a streaming rate, not a message rate;
// here one encrypting and one decrypting stream, to compare with a
// seal+open pair.
void BM_LibraryOpenSSLStream1420(benchmark::State& state) {
  Buffers b;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const uint8_t nonce[12] = {};
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, b.key, nonce);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, b.key, nonce);
  for (auto _ : state) {
    uint8_t* p = b.msg.data() + 16;
    int len = 0;
    EVP_EncryptUpdate(enc, p, &len, p, kPacket);
    EVP_DecryptUpdate(dec, p, &len, p, kPacket);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_LibraryOpenSSLStream1420);

// The engine's per-message work on the same kind of buffer: transport
// header, sealing through the transport path, then opening and the replay
// window.
void BM_EngineSealOpen1420(benchmark::State& state) {
  Buffers b;
  auto mb = std::make_unique<device::MessageBuffer>();
  std::memcpy(mb->data().data(), b.msg.data(), mb->data().size());
  device::Keypair kp;
  std::memcpy(kp.send.data(), b.key, 32);
  std::memcpy(kp.receive.data(), b.key, 32);
  for (auto _ : state) {
    uint8_t* buf = mb->data().data();
    const uint64_t nonce = kp.sendNonce.fetch_add(1);
    device::PutLE32(buf, device::kMessageTransportType);
    device::PutLE32(buf + 4, 1234);
    device::PutLE64(buf + 8, nonce);
    crypto::SealTransport(buf + 16, kPacket, device::kMaxMessageSize - 16, kp.send.data(), nonce);
    const uint64_t counter = device::GetLE64(buf + 8);
    if (!crypto::OpenTransport(buf + 16, kPacket + 16, device::kMaxMessageSize - 16, kp.receive.data(), counter) ||
        !kp.ValidateCounter(counter, device::kRejectAfterMessages)) {
      state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EngineSealOpen1420);

// Two devices that know each other, and one complete handshake between
// them (initiation created and consumed, response created and consumed,
// both sessions derived).
struct HandshakePair {
  ManualClock clock;
  conn::MemoryNetwork net;
  std::shared_ptr<device::Device> a = make(), b = make();
  std::shared_ptr<device::Peer> peerB, peerA;

  HandshakePair() {
    const device::Key ska = crypto::NewPrivateKey(), skb = crypto::NewPrivateKey();
    (void)a->IpcSet("private_key=" + device::KeyToHex(ska) + "\npublic_key=" +
                    device::KeyToHex(crypto::X25519Base(skb)) + "\n\n");
    (void)b->IpcSet("private_key=" + device::KeyToHex(skb) + "\npublic_key=" +
                    device::KeyToHex(crypto::X25519Base(ska)) + "\n\n");
    peerB = a->LookupPeer(crypto::X25519Base(skb));
    peerA = b->LookupPeer(crypto::X25519Base(ska));
    peerA->Start();
    peerB->Start();
  }
  ~HandshakePair() {
    a->Close();
    b->Close();
  }
  std::shared_ptr<device::Device> make() {
    return device::Device::NewDevice(std::make_shared<tun::MemoryDevice>(), std::shared_ptr<conn::Bind>(net.NewBind()),
                                     device::Logger(), device::Device::Options{&clock, 1});
  }
  // A fresh timestamp, outside the flood window. Advancing the test clock
  // wakes the devices' timer threads, which is the harness's cost, not a
  // handshake's, so callers keep it out of the measured time.
  void NextSecond() { clock.Advance(device::kSecond); }
  bool Run() {
    auto init = a->createMessageInitiation(peerB);
    auto p = b->consumeMessageInitiation(*init);
    auto resp = b->createMessageResponse(p);
    return p && resp && b->beginSymmetricSession(p).ok() && a->consumeMessageResponse(*resp) &&
           a->beginSymmetricSession(peerB).ok();
  }
};

void BM_Handshake(benchmark::State& state) {
  HandshakePair pair;
  for (auto _ : state) {
    state.PauseTiming();
    pair.NextSecond();
    state.ResumeTiming();
    if (!pair.Run()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->UseRealTime();

// The X25519 operations a handshake needs: each side generates an ephemeral
// key (fixed base) and computes three shared secrets (variable base); the
// static-static secret is computed once per peer, not per handshake.
struct X25519Bound {
  const device::Key sk = crypto::NewPrivateKey();
  const device::Key pk = crypto::X25519Base(crypto::NewPrivateKey());
  device::Key out{};
  void Run() {
    for (int i = 0; i < 2; ++i) {
      benchmark::DoNotOptimize(crypto::X25519Base(sk));
      for (int j = 0; j < 3; ++j) benchmark::DoNotOptimize(crypto::X25519(out, sk, pk));
    }
  }
};

void BM_HandshakeX25519Only(benchmark::State& state) {
  X25519Bound bound;
  for (auto _ : state) bound.Run();
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeX25519Only);

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The handshake against its X25519 bound, alternating one of each per
// iteration and timing both by this thread's CPU time, so that a host whose
// speed drifts between two separate benchmarks cannot move the ratio.
// `bound_ratio` = bound CPU time ÷ handshake CPU time (1.0 = nothing but
// the X25519 work).
void BM_HandshakeVsBound(benchmark::State& state) {
  HandshakePair pair;
  X25519Bound bound;
  int64_t handshakeNs = 0, boundNs = 0;
  for (auto _ : state) {
    pair.NextSecond();
    const int64_t t0 = ThreadCpuNanos();
    if (!pair.Run()) {
      state.SkipWithError("handshake failed");
      break;
    }
    const int64_t t1 = ThreadCpuNanos();
    bound.Run();
    boundNs += ThreadCpuNanos() - t1;
    handshakeNs += t1 - t0;
  }
  if (handshakeNs > 0) {
    state.counters["bound_ratio"] = static_cast<double>(boundNs) / static_cast<double>(handshakeNs);
    state.counters["handshake_us"] = static_cast<double>(handshakeNs) / 1e3 / static_cast<double>(state.iterations());
    state.counters["bound_us"] = static_cast<double>(boundNs) / 1e3 / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_HandshakeVsBound);

using tavrio::bench::ResidentBytes;

// Resident memory of an idle device with one peer, and what each further
// peer adds (reported as counters; the iteration time is meaningless).
void BM_ResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    // The crypto libraries' one-time set-up (OpenSSL's provider and cipher
    // tables, libsodium's) is paid once per process, not per device:
    // reported apart, and done before the device's figure is taken. It
    // only counts when this benchmark runs first in the process.
    const size_t start = ResidentBytes();
    {
      // What the engine calls: the transport path (OpenSSL) and the
      // handshake's AEAD (libsodium).
      uint8_t key[32] = {1}, msg[crypto::kTransportFront + 64 + crypto::kAeadTagSize] = {};
      crypto::SealTransport(msg + crypto::kTransportFront, 64, 64 + crypto::kAeadTagSize, key, 0);
      crypto::ChaChaPolySeal(msg, key, 0, std::span<const uint8_t>(msg, 64), {}, crypto::AeadBackend::kSodium);
      benchmark::DoNotOptimize(crypto::X25519Base(crypto::NewPrivateKey()));
    }
    conn::MemoryNetwork net;
    const size_t base = ResidentBytes();
    state.counters["crypto_libraries_KiB"] = static_cast<double>(base - start) / 1024.0;
    auto dev = device::Device::NewDevice(std::make_shared<tun::MemoryDevice>(), std::shared_ptr<conn::Bind>(net.NewBind()),
                                         device::Logger(), device::Device::Options{nullptr, 0});
    std::string one = "private_key=" + device::KeyToHex(crypto::NewPrivateKey()) + "\npublic_key=" +
                      device::KeyToHex(crypto::X25519Base(crypto::NewPrivateKey())) +
                      "\nendpoint=127.0.0.1:51820\nallowed_ip=10.0.0.2/32\n\n";
    (void)dev->IpcSet(one);
    (void)dev->Up();
    const size_t withOne = ResidentBytes();
    constexpr int kExtra = 2000;
    std::string many;
    for (int i = 0; i < kExtra; ++i) {
      many += "public_key=" + device::KeyToHex(crypto::X25519Base(crypto::NewPrivateKey())) +
              "\nendpoint=127.0.0.1:51820\nallowed_ip=10." + std::to_string(1 + i / 250) + "." +
              std::to_string(i % 250) + ".0/24\n";
    }
    many += "\n";
    (void)dev->IpcSet(many);
    const size_t withMany = ResidentBytes();
    state.counters["idle_device_one_peer_KiB"] = static_cast<double>(withOne - base) / 1024.0;
    state.counters["per_extra_peer_bytes"] = static_cast<double>(withMany - withOne) / kExtra;
    dev->Close();
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);

}  // namespace
}  // namespace tavrio

BENCHMARK_MAIN();
