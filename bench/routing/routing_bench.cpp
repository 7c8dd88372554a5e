// Split-routing cost for a large domestic list.
//
// BM_ParseList parses a 20,000-prefix text list (the reference); BM_Complement
// AndRewrite computes the complement of the same list and rewrites a tunnel
// configuration with it. The counter "x_parse" is (this operation's time) /
// (parsing time), measured in the same run; "ms" is the absolute time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "routing/complement.h"
#include "routing/prefix_list.h"
#include "routing/rewrite.h"

namespace {

using namespace tavrio::routing;

// 20,000 distinct-looking prefixes of /16 to /24 spread over the space.
const std::string& listText() {
  static const std::string text = [] {
    std::mt19937 rng(20000);
    std::string out = "# generated\n";
    for (int i = 0; i < 20000; ++i) {
      uint8_t bits = static_cast<uint8_t>(16 + rng() % 9);
      Prefix p{static_cast<uint32_t>(rng()), bits};
      out += p.Masked().String();
      out += '\n';
    }
    return out;
  }();
  return text;
}

const std::string kConfig =
    "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\nDNS = "
    "1.1.1.1\n\n"
    "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n";

double parseNanos = 0;

template <typename F>
double timed(benchmark::State& state, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void BM_ParseList(benchmark::State& state) {
  parseNanos = timed(state, [] {
    auto list = ParsePrefixList(listText());
    benchmark::DoNotOptimize(list);
  });
  state.counters["ms"] = parseNanos / 1e6;
}
BENCHMARK(BM_ParseList)->Unit(benchmark::kMillisecond);

void BM_ComplementAndRewrite(benchmark::State& state) {
  auto list = ParsePrefixList(listText());
  if (!list.ok()) {
    state.SkipWithError("list does not parse");
    return;
  }
  size_t allowed = 0;
  double ns = timed(state, [&] {
    auto allow = Complement(*list);
    allowed = allow.size();
    auto text = RewriteAllowedIPs(kConfig, RewriteOptions{std::move(allow), true, 200});
    benchmark::DoNotOptimize(text);
  });
  state.counters["ms"] = ns / 1e6;
  state.counters["allowed"] = static_cast<double>(allowed);
  if (parseNanos > 0) state.counters["x_parse"] = ns / parseNanos;
}
BENCHMARK(BM_ComplementAndRewrite)->Unit(benchmark::kMillisecond);

// The two halves on their own, to show where the time goes.
void BM_ComplementOnly(benchmark::State& state) {
  auto list = ParsePrefixList(listText());
  if (!list.ok()) {
    state.SkipWithError("list does not parse");
    return;
  }
  double ns = timed(state, [&] {
    auto allow = Complement(*list);
    benchmark::DoNotOptimize(allow);
  });
  state.counters["ms"] = ns / 1e6;
  if (parseNanos > 0) state.counters["x_parse"] = ns / parseNanos;
}
BENCHMARK(BM_ComplementOnly)->Unit(benchmark::kMillisecond);

void BM_RewriteOnly(benchmark::State& state) {
  auto list = ParsePrefixList(listText());
  if (!list.ok()) {
    state.SkipWithError("list does not parse");
    return;
  }
  const auto allow = Complement(*list);
  double ns = timed(state, [&] {
    auto text = RewriteAllowedIPs(kConfig, RewriteOptions{allow, true, 200});
    benchmark::DoNotOptimize(text);
  });
  state.counters["ms"] = ns / 1e6;
  if (parseNanos > 0) state.counters["x_parse"] = ns / parseNanos;
}
BENCHMARK(BM_RewriteOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
