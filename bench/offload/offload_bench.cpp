// The TUN offload codecs' own work on the data path, each reported beside
// copying the same bytes (which the path does anyway), measured in the same
// run. The counter "x_copy" is (this operation's time) / (copying time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tun/offload/checksum.h"
#include "tun/offload/segmenter.h"
#include "tests/unit/tun/packets.h"

namespace {

using namespace tavrio::tun::offload;
namespace tun = tavrio::tun;

constexpr size_t kPacket = 1420;
constexpr size_t kSegmentPayload = 1380;  // a 1420-byte IPv4 TCP segment
constexpr size_t kSegments = 47;          // a 64 KiB super-packet's worth
constexpr size_t kHeaders = 40;           // its IPv4 and TCP headers
double copyNanos = 0;       // one 1420-byte packet
double superCopyNanos = 0;  // one super-packet into segment buffers

double nanosPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void BM_ReferenceCopy1420(benchmark::State& state) {
  std::vector<uint8_t> in(kPacket, 7), out(kPacket);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPacket);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  copyNanos = nanosPerIteration(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ReferenceCopy1420);

void BM_Sum1420(benchmark::State& state) {
  std::vector<uint8_t> in(kPacket);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t s = Sum(in);
    benchmark::DoNotOptimize(s);
  }
  if (copyNanos > 0) state.counters["x_copy"] = nanosPerIteration(state, start) / copyNanos;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_Sum1420);

// An IPv4 TCP super-packet as the TUN hands it over with offloads on.
std::vector<uint8_t> superPacket() {
  return tun::testpkt::tcp(tun::testpkt::TCPSpec{}, std::vector<uint8_t>(kSegments * kSegmentPayload, 0x5a));
}

std::vector<std::vector<uint8_t>> segmentBuffers() {
  return std::vector<std::vector<uint8_t>>(kSegments, std::vector<uint8_t>(2048));
}

void BM_ReferenceCopySuperPacket(benchmark::State& state) {
  const auto in = superPacket();
  auto out = segmentBuffers();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < kSegments; ++i) {
      std::memcpy(out[i].data(), in.data() + kHeaders + i * kSegmentPayload, kSegmentPayload);
      benchmark::DoNotOptimize(out[i].data());
    }
    benchmark::ClobberMemory();
  }
  superCopyNanos = nanosPerIteration(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() - kHeaders)));
}
BENCHMARK(BM_ReferenceCopySuperPacket);

void BM_SegmentSuperPacket(benchmark::State& state) {
  const auto in = superPacket();
  auto out = segmentBuffers();
  const GSOInfo info{GSOType::TCPv4, true, 20, 16, kHeaders, static_cast<uint16_t>(kSegmentPayload)};
  Segmenter seg;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!seg.Reset(in, info)) state.SkipWithError("segmenter refused the super-packet");
    for (size_t i = 0; !seg.Done(); ++i) benchmark::DoNotOptimize(seg.Next(out[i % kSegments]));
  }
  if (superCopyNanos > 0) state.counters["x_copy"] = nanosPerIteration(state, start) / superCopyNanos;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() - kHeaders)));
}
BENCHMARK(BM_SegmentSuperPacket);

}  // namespace

BENCHMARK_MAIN();
