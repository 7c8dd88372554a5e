// The VLESS outbound on loopback. BM_DirectTransfer (the reference) pulls
// 64 MiB from a local server through DIRECT; BM_VLESSTransfer pulls the same
// through the VLESS outbound over TCP and the test VLESS server (which relays
// with a thread per direction). The counter "x_direct" is the VLESS
// throughput ÷ the DIRECT throughput of the same run. BM_IdleStreams holds
// 1,000 open VLESS streams and reports the resident memory they cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident_memory.h"
#include "proxycore/outbound/outbound.h"
#include "tests/support/listening_port.h"

namespace tavrio::proxycore {
namespace {

constexpr size_t kBytes = size_t{64} << 20;
const std::array<uint8_t, 16> kUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A loopback listener; its port.
uint16_t Listen(int& ls, int backlog) {
  ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, backlog) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return ntohs(sa.sin_port);
}

// A loopback server: each connection reads one byte, then sends kBytes.
uint16_t StartSource() {
  int ls = -1;
  const uint16_t port = Listen(ls, 64);
  std::thread([ls] {
    static const std::string block(1 << 20, 'x');
    for (;;) {
      const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        char go = 0;
        if (::recv(c, &go, 1, 0) == 1) {
          for (size_t sent = 0; sent < kBytes; sent += block.size()) {
            if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return port;
}

// Connections to this port complete in the kernel's backlog and stay idle:
// no thread of this process serves them (its memory is what is measured).
uint16_t IdlePort() {
  static int ls = -1;
  static const uint16_t port = Listen(ls, 4096);
  return port;
}

uint16_t SourcePort() {
  static const uint16_t port = StartSource();
  return port;
}

// The test VLESS server, started once and killed at exit.
uint16_t ServerPort() {
  static pid_t pid = -1;
  static const uint16_t port = [] {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = VLESS_TEST_SERVER;
    std::string uuid = "01020304-0506-0708-090a-0b0c0d0e0f10";
    std::vector<char*> argv = {bin.data(), const_cast<char*>("--uuid"), uuid.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    ::close(out[1]);
    const uint16_t p = testing::ReadListeningPort(out[0], "127.0.0.1");
    if (p == 0) std::exit(1);
    std::atexit([] { ::kill(pid, SIGKILL); });
    return p;
  }();
  return port;
}

config::Proxy VLESSProxy() {
  config::Proxy p;
  p.type = config::ProxyType::VLESS;
  p.name = "bench";
  p.server = "127.0.0.1";
  p.port = ServerPort();
  p.uuid = kUUID;
  return p;
}

struct Pull : StreamHandler {
  EventLoop* loop = nullptr;
  size_t got = 0;
  bool failed = false;
  void OnOpen() override {}
  void OnData(std::span<const uint8_t> d) override { got += d.size(); }
  void OnWritable() override {}
  void OnEnd() override { loop->Stop(); }
  void OnError(const Error& e) override {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    failed = true;
    loop->Stop();
  }
};

// One transfer of kBytes; its wall time in nanoseconds.
double Transfer(const config::Proxy& proxy) {
  auto loop = EventLoop::Create().value();
  OutboundEnv env;
  env.loop = loop.get();
  auto out = MakeOutbound(proxy, env);
  Pull pull;
  pull.loop = loop.get();
  const auto start = std::chrono::steady_clock::now();
  auto stream = out->OpenStream({"", {127, 0, 0, 1}, SourcePort()}, pull);
  const uint8_t go = 'g';
  (void)stream->Write({&go, 1});
  loop->Run();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (pull.failed || pull.got != kBytes) std::fprintf(stderr, "short transfer: %zu bytes\n", pull.got);
  return ns;
}

double directNanos = 0;

void BM_DirectTransfer(benchmark::State& state) {
  config::Proxy direct;
  direct.type = config::ProxyType::Direct;
  double total = 0;
  for (auto _ : state) total += Transfer(direct);
  directNanos = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_DirectTransfer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_VLESSTransfer(benchmark::State& state) {
  const auto proxy = VLESSProxy();
  double total = 0;
  for (auto _ : state) total += Transfer(proxy);
  const double ns = total / static_cast<double>(state.iterations());
  if (directNanos > 0) state.counters["x_direct"] = directNanos / ns;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VLESSTransfer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

using tavrio::bench::ResidentBytes;

struct Idle : StreamHandler {
  int* open = nullptr;
  int* failed = nullptr;
  void OnOpen() override { ++*open; }
  void OnData(std::span<const uint8_t>) override {}
  void OnWritable() override {}
  void OnEnd() override {}
  void OnError(const Error&) override { ++*failed; }
};

// Resident memory of 1,000 open, idle VLESS streams (counters only; the
// iteration time is meaningless).
void BM_IdleStreams(benchmark::State& state) {
  constexpr int kStreams = 1000;
  for (auto _ : state) {
    auto loop = EventLoop::Create().value();
    OutboundEnv env;
    env.loop = loop.get();
    auto out = MakeOutbound(VLESSProxy(), env);
    int open = 0, failed = 0;
    std::vector<Idle> handlers(kStreams);
    std::vector<std::unique_ptr<OutboundStream>> streams;
    (void)IdlePort();
    const size_t base = ResidentBytes();
    for (auto& h : handlers) {
      h.open = &open;
      h.failed = &failed;
      streams.push_back(out->OpenStream({"", {127, 0, 0, 1}, IdlePort()}, h));
      const uint8_t idle = 'i';
      (void)streams.back()->Write({&idle, 1});
    }
    std::function<void()> check = [&] {
      if (open + failed == kStreams) {
        loop->Stop();
      } else {
        loop->After(std::chrono::milliseconds(5), check);
      }
    };
    loop->After(std::chrono::milliseconds(0), check);
    loop->Run();
    const size_t with = ResidentBytes();
    state.counters["streams_open"] = open;
    state.counters["idle_1000_KiB"] = static_cast<double>(with - base) / 1024.0;
    state.counters["per_stream_bytes"] = static_cast<double>(with - base) / kStreams;
  }
}
BENCHMARK(BM_IdleStreams)->Iterations(1);

}  // namespace
}  // namespace tavrio::proxycore

BENCHMARK_MAIN();
