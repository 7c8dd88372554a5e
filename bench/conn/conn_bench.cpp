// Moving datagrams through the Linux bind over loopback, with and without
// its offloads. One iteration sends a batch of 128 datagrams of 1420 bytes
// (one Send) and receives all of them (as many receive calls as needed) in
// the same thread. The reference is the plain path on both sides, measured
// in the same run; the counter "x_plain" is (this variant's time) /
// (reference time), below 1 meaning faster.
//
// BM_SegmentedCopyRaw sends like the bind does but copies each run into one
// contiguous buffer instead of pointing the kernel at the datagrams with
// one iovec each: it shows which of the two the bind should use.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "conn/linux/bind_options.h"
#include "conn/linux/udp_gso.h"

namespace {

using namespace tavrio::conn;

constexpr size_t kBatch = 128;
constexpr size_t kDatagram = 1420;
double plainNanos = 0;  // per iteration, from the reference benchmark

struct Loop {
  std::unique_ptr<Bind> tx, rx;
  OpenResult rxOpen;
  Endpoint to;
  std::vector<std::vector<uint8_t>> out =
      std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(kDatagram, 7));
  std::vector<std::span<const uint8_t>> outSpans{out.begin(), out.end()};
  std::vector<std::vector<uint8_t>> in =
      std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> inSpans{in.begin(), in.end()};
  std::vector<size_t> sizes = std::vector<size_t>(kBatch);
  std::vector<Endpoint> eps = std::vector<Endpoint>(kBatch);

  Loop(bool segmentation, bool coalescing) {
    LinuxBindOptions t, r;
    t.segmentation = segmentation;
    r.coalescing = coalescing;
    tx = NewLinuxBindWithOptions(t);
    rx = NewLinuxBindWithOptions(r);
    auto ot = tx->Open(0);
    auto orx = rx->Open(0);
    if (!ot || !orx) return;
    rxOpen = *orx;
    to = Endpoint::Parse("127.0.0.1:" + std::to_string(rxOpen.port)).value();
  }
  ~Loop() {
    (void)tx->Close();
    (void)rx->Close();
  }
  bool ok() const { return !rxOpen.receivers.empty(); }
  bool receiveAll() {
    for (size_t got = 0; got < kBatch;) {
      auto n = rxOpen.receivers[0](inSpans, sizes, eps);
      if (!n) return false;
      got += *n;
    }
    return true;
  }
};

double finish(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kDatagram));
  if (plainNanos > 0) state.counters["x_plain"] = ns / plainNanos;
  return ns;
}

void run(benchmark::State& state, bool segmentation, bool coalescing, bool reference) {
  Loop l(segmentation, coalescing);
  if (!l.ok()) {
    state.SkipWithError("open loopback sockets");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!l.tx->Send(l.outSpans, l.to).ok() || !l.receiveAll()) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  const double ns = finish(state, start);
  if (reference) plainNanos = ns;
}

void BM_ReferencePlain(benchmark::State& state) { run(state, false, false, true); }
void BM_Segmented(benchmark::State& state) { run(state, true, false, false); }
void BM_Coalesced(benchmark::State& state) { run(state, false, true, false); }
void BM_SegmentedCoalesced(benchmark::State& state) { run(state, true, true, false); }

void BM_SegmentedCopyRaw(benchmark::State& state) {
  Loop l(false, true);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!l.ok() || fd < 0) {
    state.SkipWithError("open loopback sockets");
    return;
  }
  sockaddr_storage dst;
  const socklen_t dstLen = l.to.ToSockaddr(&dst);
  std::vector<tavrio::conn::linux_impl::SendGroup> groups;
  tavrio::conn::linux_impl::GroupForSegmentation(l.outSpans, tavrio::conn::linux_impl::kMaxSegments,
                                                 tavrio::conn::linux_impl::kMaxSegmentedBytes, SIZE_MAX, groups);
  std::vector<uint8_t> flat(kBatch * kDatagram);
  std::vector<mmsghdr> msgs(groups.size());
  std::vector<iovec> iovs(groups.size());
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Control> controls(groups.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t off = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const size_t begin = off;
      for (size_t i = 0; i < groups[g].count; ++i) {
        const auto& b = l.outSpans[groups[g].first + i];
        std::memcpy(flat.data() + off, b.data(), b.size());
        off += b.size();
      }
      iovs[g] = {flat.data() + begin, off - begin};
      msghdr& h = msgs[g].msg_hdr;
      h = {};
      h.msg_name = &dst;
      h.msg_namelen = dstLen;
      h.msg_iov = &iovs[g];
      h.msg_iovlen = 1;
      auto* c = reinterpret_cast<cmsghdr*>(controls[g].bytes);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(groups[g].segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      h.msg_control = controls[g].bytes;
      h.msg_controllen = sizeof controls[g].bytes;
    }
    if (::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0) != static_cast<int>(msgs.size()) ||
        !l.receiveAll()) {
      state.SkipWithError("send or receive failed");
      break;
    }
  }
  finish(state, start);
  ::close(fd);
}

BENCHMARK(BM_ReferencePlain);
BENCHMARK(BM_Segmented);
BENCHMARK(BM_Coalesced);
BENCHMARK(BM_SegmentedCoalesced);
BENCHMARK(BM_SegmentedCopyRaw);

}  // namespace

BENCHMARK_MAIN();
