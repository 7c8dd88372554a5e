// The TUN offload codecs' own work on the data path, each reported beside
// copying the same bytes (which the path does anyway), measured in the same
// run. The counter "x_copy" is (this operation's time) / (copying time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tun/offload/checksum.h"
#include "tun/offload/segmenter.h"

namespace {

using namespace tavrio::tun::offload;

constexpr size_t kPacket = 1420;
constexpr size_t kSegmentPayload = 1380;  // a 1420-byte IPv4 TCP segment
constexpr size_t kSegments = 47;          // a 64 KiB super-packet's worth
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
  const size_t len = 40 + kSegments * kSegmentPayload;
  std::vector<uint8_t> p(len, 0x5a);
  const uint8_t ip[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(p.data(), ip, sizeof ip);
  uint8_t* tcp = p.data() + 20;
  std::memset(tcp, 0, 20);
  tcp[0] = 0x30;
  tcp[2] = 0x14;
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;
  return p;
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
      std::memcpy(out[i].data(), in.data() + 40 + i * kSegmentPayload, kSegmentPayload);
      benchmark::DoNotOptimize(out[i].data());
    }
    benchmark::ClobberMemory();
  }
  superCopyNanos = nanosPerIteration(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() - 40)));
}
BENCHMARK(BM_ReferenceCopySuperPacket);

void BM_SegmentSuperPacket(benchmark::State& state) {
  const auto in = superPacket();
  auto out = segmentBuffers();
  const GSOInfo info{GSOType::TCPv4, true, 20, 16, 40, static_cast<uint16_t>(kSegmentPayload)};
  Segmenter seg;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!seg.Reset(in, info)) state.SkipWithError("segmenter refused the super-packet");
    for (size_t i = 0; !seg.Done(); ++i) benchmark::DoNotOptimize(seg.Next(out[i % kSegments]));
  }
  if (superCopyNanos > 0) state.counters["x_copy"] = nanosPerIteration(state, start) / superCopyNanos;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in.size() - 40)));
}
BENCHMARK(BM_SegmentSuperPacket);

}  // namespace

BENCHMARK_MAIN();
