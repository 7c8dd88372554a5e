// Two TUN devices with offloads in two namespaces, joined only by a relay
// that reads packets from one device and writes them to the other: TCP
// streams (segmentation on read, joining on write) and UDP segmentation
// arrive intact, with and without offloads on either side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "integration/tun/netns.h"
#include "tun/linux_tun.h"

#ifndef UDP_SEGMENT
// Where the headers lack the name, this supplies the Linux option number, so the test still builds
// and the running kernel decides whether setsockopt takes it.
#define UDP_SEGMENT 103
#endif

namespace tavrio::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Moves packets from `from` to `to` until `from` is closed; counts them, and
// those longer than the link's MTU (super-packets read whole).
void relay(Device& from, Device& to, std::atomic<size_t>& moved, std::atomic<size_t>& whole) {
  // Each buffer is 16 bytes of headroom followed by up to 65535 bytes of packet. Read and Write
  // get the same offset, so a packet is passed on in the buffer it was read into.
  constexpr size_t kOffset = 16;
  const size_t batch = from.BatchSize();
  std::vector<Bytes> storage(batch, Bytes(kOffset + 65535));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<std::span<uint8_t>> out;
  for (;;) {
    auto n = from.Read(bufs, sizes, kOffset);
    // A failed Read is the normal way out: TearDown closes the devices to end both relay threads.
    if (!n) return;
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      // sizes[i] leaves out the headroom but the span must include it: a 1500-byte packet is
      // passed on as 1516 bytes.
      out.emplace_back(storage[i].data(), kOffset + sizes[i]);
      if (sizes[i] > 1500) ++whole;
    }
    if (!to.Write(out, kOffset)) return;
    // Counted only after the whole batch was written, while `whole` is already raised before the
    // write.
    moved += *n;
  }
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 1792 +
  // 1, which truncates to 1. Data displaced by 256 bytes therefore compares unequal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

struct Sides {
  bool offloadsA;
  bool offloadsB;
  bool wholeTcpA = false;  // A's reader takes TCP super-packets whole
};

class OffloadRelayTest : public ::testing::TestWithParam<Sides> {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown even after a skip here, with no devices and no threads, hence the
    // null and joinable checks there.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    a_ = testing::Netns::Create();
    b_ = testing::Netns::Create();
    if (!a_ || !b_) GTEST_SKIP() << "cannot create network namespaces";
    devA_ = create(*a_, "tvoffa", "10.88.0.1", "fd00:88::1", GetParam().offloadsA, GetParam().wholeTcpA);
    devB_ = create(*b_, "tvoffb", "10.88.0.2", "fd00:88::2", GetParam().offloadsB, false);
    ASSERT_TRUE(devA_ && devB_);
    // The threads dereference both devices, so they start only once both are known to exist. The
    // counters are atomic because the test body reads them while the relays are still running.
    ab_ = std::thread([this] { relay(*devA_, *devB_, movedAB_, wholeAB_); });
    ba_ = std::thread([this] { relay(*devB_, *devA_, movedBA_, wholeBA_); });
  }
  void TearDown() override {
    // Both devices are closed before either join, since a relay blocked in Read returns only when
    // its device is closed.
    if (devA_) (void)devA_->Close();
    if (devB_) (void)devB_->Close();
    if (ab_.joinable()) ab_.join();
    if (ba_.joinable()) ba_.join();
  }

  static std::unique_ptr<Device> create(const testing::Netns& ns, const char* name, const char* v4, const char* v6,
                                        bool offloads, bool wholeTcp) {
    std::unique_ptr<Device> dev;
    {
      // Only the creation needs this thread inside the namespace. The guard ends with the block,
      // and the ip commands below reach the namespace through ns.Sh.
      auto g = ns.Enter();
      CreateOptions o;
      o.name = name;
      o.offloads = offloads;
      o.wholeTcp = wholeTcp;
      auto d = CreateTUN(o);
      EXPECT_TRUE(d.ok()) << d.error().Text();
      if (!d) return nullptr;
      dev = std::move(*d);
    }
    // nodad skips IPv6 duplicate address detection. Without it the address would stay tentative
    // for a while and binding the server to it could fail.
    EXPECT_EQ(ns.Sh(fmt::format("ip addr add {}/24 dev {} && ip -6 addr add {}/64 dev {} nodad && ip link set {} up",
                                v4, name, v6, name, name)),
              0);
    return dev;
  }

  // A socket created inside `ns`.
  static int socketIn(const testing::Netns& ns, int family, int type) {
    auto g = ns.Enter();
    // A socket belongs to the namespace it was created in for its whole life, so callers can bind
    // and connect after the guard is gone.
    return ::socket(family, type | SOCK_CLOEXEC, 0);
  }

  static socklen_t address(int family, const char* ip, uint16_t port, sockaddr_storage& ss) {
    ss = {};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, ip, &in->sin_addr);
      return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    return sizeof *in6;
  }

  std::unique_ptr<testing::Netns> a_, b_;
  std::unique_ptr<Device> devA_, devB_;
  std::thread ab_, ba_;
  std::atomic<size_t> movedAB_{0}, movedBA_{0};
  std::atomic<size_t> wholeAB_{0}, wholeBA_{0};
};

TEST_P(OffloadRelayTest, TCPStreamsArriveIntactBothFamilies) {
  struct Case {
    int family;
    const char* server;
  } cases[] = {{AF_INET, "10.88.0.2"}, {AF_INET6, "fd00:88::2"}};
  const Bytes data = pattern(8 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const int ls = socketIn(*b_, c.family, SOCK_STREAM);
    ASSERT_GE(ls, 0);
    sockaddr_storage ss;
    socklen_t len = address(c.family, c.server, 5001, ss);
    const int one = 1;
    ASSERT_EQ(::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(ls, 1), 0);

    Bytes got;
    std::thread server([&] {
      pollfd p{ls, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) return;
      Bytes buf(1 << 16);
      for (;;) {
        pollfd q{s, POLLIN, 0};
        if (::poll(&q, 1, 10000) != 1) break;
        const ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
        // Zero is the end of the stream, which the client causes by shutting down its sending side
        // before it joins this thread.
        if (r <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + r);
      }
      ::close(s);
    });
    const int cs = socketIn(*a_, c.family, SOCK_STREAM);
    ASSERT_GE(cs, 0);
    ASSERT_EQ(::connect(cs, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    size_t sent = 0;
    while (sent < data.size()) {
      // send may accept only part of the data, so the loop advances by what was taken.
      // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
      // would kill the test process.
      const ssize_t w = ::send(cs, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    ::shutdown(cs, SHUT_WR);
    // `got` has no lock: the server thread alone fills it, and it is read only after this join.
    server.join();
    ::close(cs);
    ::close(ls);
    EXPECT_EQ(sent, data.size());
    ASSERT_EQ(got.size(), data.size());
    // Compared as a bool so that a mismatch doesn't print two 8 MiB vectors.
    EXPECT_TRUE(got == data) << "stream content differs";
  }
  EXPECT_GT(movedAB_.load(), 0u);
  // The data flows only from A to B, but the handshake and acknowledgements must come back through
  // this relay.
  EXPECT_GT(movedBA_.load(), 0u);
  // Super-packets reach the reader whole only when it asked for them.
  EXPECT_EQ(wholeAB_.load() > 0, GetParam().wholeTcpA);
  EXPECT_EQ(wholeBA_.load(), 0u);
}

TEST_P(OffloadRelayTest, SegmentedUDPArrivesAsSeparateDatagrams) {
  const int rs = socketIn(*b_, AF_INET, SOCK_DGRAM);
  ASSERT_GE(rs, 0);
  sockaddr_storage ss;
  socklen_t len = address(AF_INET, "10.88.0.2", 5002, ss);
  ASSERT_EQ(::bind(rs, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const int us = socketIn(*a_, AF_INET, SOCK_DGRAM);
  ASSERT_GE(us, 0);
  // One send of 10 datagrams of 1000 bytes and a 345-byte tail.
  const int seg = 1000;
  // The kernel cuts each later send into datagrams of this payload size, so 10345 bytes become ten
  // of 1000 and one of 345.
  ASSERT_EQ(::setsockopt(us, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
  const Bytes data = pattern(10345);
  ASSERT_EQ(::sendto(us, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            static_cast<ssize_t>(data.size()))
      << std::strerror(errno);
  Bytes got;
  for (int i = 0; i < 11; ++i) {
    pollfd p{rs, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "datagram " << i;
    // Larger than one segment, so datagrams wrongly left joined would show up as a longer read and
    // not be cut to the expected 1000.
    uint8_t buf[2000];
    const ssize_t r = ::recv(rs, buf, sizeof buf, 0);
    ASSERT_EQ(r, i < 10 ? 1000 : 345);
    got.insert(got.end(), buf, buf + r);
  }
  EXPECT_EQ(got, data);
  ::close(us);
  ::close(rs);
}

INSTANTIATE_TEST_SUITE_P(Offloads, OffloadRelayTest,
                         ::testing::Values(Sides{true, true}, Sides{true, false}, Sides{false, true},
                                           Sides{true, true, true}, Sides{true, false, true}),
                         [](const auto& info) {
                           // Names must be unique within the suite: {true, true} becomes OnOn and
                           // {true, true, true} becomes OnOnWhole.
                           return std::string(info.param.offloadsA ? "On" : "Off") +
                                  (info.param.offloadsB ? "On" : "Off") + (info.param.wholeTcpA ? "Whole" : "");
                         });

}  // namespace
}  // namespace tavrio::tun
