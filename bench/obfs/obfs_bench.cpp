// Cost of the obfuscation layers on the data path, each reported beside the
// cost of sealing the same 1420-byte packet with ChaCha20-Poly1305 (the
// work every data packet needs anyway), measured in the same run.
// The counter "x_seal" is (this operation's time) / (sealing time).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include "device/obfs/junk.h"
#include "device/obfs/padding.h"
#include "device/obfs/salamander.h"

namespace {

using namespace tavrio::device::obfs;

constexpr size_t kPacket = 1420;
// Stays 0 when a filter leaves out the reference benchmark; report() then omits x_seal rather than
// dividing by zero.
double sealNanos = 0;  // per operation, from the reference benchmark

// A fixed key of bytes 1, 2, 3 and so on, so wrapping and unwrapping use the same one and runs are
// repeatable.
SalamanderPSK key() {
  SalamanderPSK k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// Call it only after the state loop, when iterations() holds the full count. All work since start
// is charged to the operation.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  // For example, 500 ns against a 1000 ns seal gives 0.5.
  if (sealNanos > 0) state.counters["x_seal"] = ns / sealNanos;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_ReferenceSeal1420(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  // The output needs 16 bytes beyond the plaintext for the tag: 1420 + 16 = 1436.
  std::vector<uint8_t> pt(kPacket, 7), ct(kPacket + 16);
  uint8_t k[32] = {1}, nonce[12] = {0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &len, pt.data(), pt.size(), nullptr, 0, nullptr, nonce, k);
    benchmark::DoNotOptimize(ct.data());
  }
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the value, so the last one stands.
  sealNanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
// Registered first because benchmarks run in registration order by default, and the later ones
// divide by its result.
BENCHMARK(BM_ReferenceSeal1420);

void BM_SalamanderWrap1420(benchmark::State& state) {
  const auto k = key();
  std::vector<uint8_t> pkt(kPacket, 3);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto w = SalamanderObfuscatePacket(pkt, k);
    benchmark::DoNotOptimize(w);
  }
  report(state, start);
}
BENCHMARK(BM_SalamanderWrap1420);

void BM_SalamanderUnwrap1420(benchmark::State& state) {
  const auto k = key();
  const auto wrapped = SalamanderObfuscatePacket(std::vector<uint8_t>(kPacket, 3), k).value();
  std::vector<uint8_t> buf(wrapped.size());
  const auto start = std::chrono::steady_clock::now();
  // The restoring copy falls inside the timed region, so x_seal here includes it.
  for (auto _ : state) {
    // Unwrapping works in place; restore the wrapped bytes each round.
    std::copy(wrapped.begin(), wrapped.end(), buf.begin());
    auto n = SalamanderDeobfuscatePacket(buf, k);
    benchmark::DoNotOptimize(n);
  }
  report(state, start);
}
BENCHMARK(BM_SalamanderUnwrap1420);

void BM_PrefixShiftAndClassify(benchmark::State& state) {
  // Four separate ranges, matched by index with the paddings below: h[3], 700 to 800, goes with
  // 40.
  const Headers h{MagicHeader{100, 200}, MagicHeader{300, 400}, MagicHeader{500, 600}, MagicHeader{700, 800}};
  const Paddings p{10, 20, 30, 40};
  std::vector<uint8_t> buf(2076);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)StampType(std::span(buf).first(kPacket + 32), h[3]);
    (void)ShiftWithRandomPrefix(buf, kPacket + 32, 40);
    // The stamped 1452 bytes plus the 40-byte prefix make 1492, which is kPacket + 72.
    auto c = DeterminePacketTypeAndPadding(std::span(buf).first(kPacket + 72), MessageKind::None, h, p);
    benchmark::DoNotOptimize(c);
  }
  report(state, start);
}
BENCHMARK(BM_PrefixShiftAndClassify);

}  // namespace

BENCHMARK_MAIN();
