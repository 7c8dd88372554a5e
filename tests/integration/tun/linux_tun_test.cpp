// The Linux TUN device inside a private network namespace: creation, MTU,
// link events, packets routed by the kernel into the device and packets
// written back to the kernel.
#include "tun/linux_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/unique_fd.h"
#include "integration/tun/netns.h"

namespace tavrio::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Drives a TUN device against the real kernel, inside a network namespace that the fixture enters
// before creating anything. Shell commands run in that namespace change the link or add addresses,
// and the tests observe the outcome through the device's events, reads and writes. The two packet
// builders share this one's-complement checksum over big-endian 16-bit words, so that the kernel
// accepts the replies written back. Device calls that may block run on helper threads with a time
// limit in the fixture's helpers, and closing the device is what releases them.
uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  // A trailing odd byte is left out of the sum, so callers must pass an even length.
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Folding can need two passes: 0x1ffff becomes 0x10000, which still has a carry and becomes 1.
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0, which IPv4 allows).
Bytes udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Bytes& payload) {
  // 20 bytes of IP header and 8 of UDP header. The vector starts zeroed, so fields not set below,
  // such as the fragment bits and the UDP checksum, stay 0.
  Bytes p(28 + payload.size());
  // Version 4 and a header length of five 32-bit words, meaning no options.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  // Must come after the other header fields are filled in and while bytes 10 and 11 are still
  // zero, because the checksum covers its own field.
  const uint16_t c = ipChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  const size_t ulen = 8 + payload.size();
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// An IPv6/UDP packet with its (mandatory) UDP checksum.
Bytes udp6(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Bytes& payload) {
  // The IPv6 length field excludes the 40-byte IP header, whereas the IPv4 one counts the whole
  // packet. A 5-byte payload gives 13 here and a packet of 53 bytes.
  const size_t ulen = 8 + payload.size();
  Bytes p(40 + ulen);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(ulen >> 8);
  p[5] = static_cast<uint8_t>(ulen);
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src, p.data() + 8);
  inet_pton(AF_INET6, dst, p.data() + 24);
  uint8_t* u = p.data() + 40;
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(ulen >> 8);
  u[5] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), u + 8);
  // Pseudo-header (addresses, length, next header) followed by the datagram.
  Bytes sum(p.begin() + 8, p.begin() + 40);
  // The pseudo-header carries the length as 32 bits, then three zero bytes and the next header
  // value 17 for UDP.
  sum.insert(sum.end(), {0, 0, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0, 0, 17});
  // The UDP checksum field is still zero at this point, so it adds nothing to the sum.
  sum.insert(sum.end(), u, u + ulen);
  // The padding exists only in this scratch buffer and is not sent. With a 5-byte payload, 40 + 13
  // = 53 bytes are padded to 54.
  if (sum.size() % 2) sum.push_back(0);
  const uint16_t c = ipChecksum(sum.data(), sum.size());
  u[6] = static_cast<uint8_t>(c >> 8);
  u[7] = static_cast<uint8_t>(c);
  return p;
}

class LinuxTUNTest : public ::testing::Test {
 protected:
  // A skip returns early and leaves the members empty, which TearDown has to tolerate. The guard
  // moves the test thread into the namespace, so devices created later appear there and helper
  // threads inherit it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns_ = testing::Netns::Create();
    if (!ns_) GTEST_SKIP() << "cannot create a network namespace";
    guard_.emplace(ns_->Fd());
  }
  // Closes the device while the thread is still inside the namespace, and only then lets the guard
  // switch it back. A test may have closed the device already, so this relies on a second Close
  // being harmless.
  void TearDown() override {
    if (dev_) (void)dev_->Close();
    dev_.reset();
    guard_.reset();
  }

  void create(const std::string& name = "tvtest0", int mtu = 1420) {
    auto d = CreateTUN({name, mtu});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    dev_ = std::move(*d);
  }

  // The next event, or 0 after 3 s.
  uint32_t nextEvent() {
    auto f = std::async(std::launch::async, [this] { return dev_->NextEvent(); });
    if (f.wait_for(3s) != std::future_status::ready) {
      (void)dev_->Close();  // unblock the reader so the test can end
      // The helper thread uses dev_, so it must finish before returning. The device stays closed
      // after a timeout, so no further events can be expected from it.
      f.wait();
      return 0;
    }
    auto ev = f.get();
    // A failed read of the event also gives 0, so callers can't tell it from a timeout.
    return ev.ok() ? *ev : 0;
  }

  // Reads packets until one satisfies `want` (the kernel also sends its own,
  // e.g. IPv6 router solicitations); empty after 3 s.
  Bytes readUntil(const std::function<bool(const Bytes&)>& want, size_t offset = 0) {
    // The deadline is checked only between reads, and a read started just before it may wait 3 s
    // of its own, so the whole call can take nearly 6 s.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The 0xEE fill makes a stray write into the reserved front room visible. Each slot holds
      // 2000 bytes after the offset, more than the default MTU of 1420.
      std::vector<Bytes> storage(8, Bytes(offset + 2000, 0xEE));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(8);
      auto f = std::async(std::launch::async, [&] { return dev_->Read(bufs, sizes, offset); });
      if (f.wait_for(3s) != std::future_status::ready) {
        (void)dev_->Close();
        // The reader refers to the local buffers, so they must not go out of scope before it ends.
        f.wait();
        return {};
      }
      auto n = f.get();
      if (!n.ok()) return {};
      for (size_t i = 0; i < *n; ++i) {
        for (size_t j = 0; j < offset; ++j) EXPECT_EQ(storage[i][j], 0xEE) << "bytes before the offset changed";
        // sizes[i] is the packet length without the front room, so the packet spans offset to
        // offset + sizes[i].
        Bytes pkt(storage[i].begin() + static_cast<long>(offset),
                  storage[i].begin() + static_cast<long>(offset + sizes[i]));
        // Later packets of the same batch are dropped once one matches.
        if (want(pkt)) return pkt;
      }
    }
    return {};
  }

  // Members are destroyed in reverse order, so the namespace outlives both the guard and the
  // device.
  std::unique_ptr<testing::Netns> ns_;
  std::optional<testing::Netns::Guard> guard_;
  std::unique_ptr<Device> dev_;
};

TEST_F(LinuxTUNTest, CreatesNamedInterfaceWithMTU) {
  create("tvtest0", 1380);
  EXPECT_EQ(dev_->Name().value(), "tvtest0");
  EXPECT_EQ(dev_->MTU().value(), 1380);
  // if_nametoindex looks in the calling thread's namespace, so this works only while the guard is
  // held.
  EXPECT_EQ(dev_->Index(), if_nametoindex("tvtest0"));
  EXPECT_GT(dev_->BatchSize(), 0u);

  // A rename is reflected by Name().
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 name tvtest9"), 0);
  EXPECT_EQ(dev_->Name().value(), "tvtest9");
  EXPECT_EQ(dev_->MTU().value(), 1380);

  ASSERT_TRUE(dev_->Close().ok());
  EXPECT_TRUE(dev_->Close().ok());  // idempotent
  // The interface lives only as long as the device holds it open, under whatever name it has by
  // then.
  EXPECT_EQ(if_nametoindex("tvtest9"), 0u);
  EXPECT_TRUE(IsClosed(dev_->MTU().error()));
  EXPECT_TRUE(IsClosed(dev_->Name().error()));
}

TEST_F(LinuxTUNTest, CreationErrors) {
  // Linux allows 15 characters in an interface name, an MTU of 50 is below the IPv4 minimum of 68,
  // and a space is not valid in a name. The MTU case matters most for cleanup, since the interface
  // already exists when setting its MTU fails.
  struct Case {
    CreateOptions opts;
    const char* error;
  } cases[] = {
      {{"a-name-that-is-too-long", 1420, false}, "Error creating interface: interface name too long"},
      {{"tvtest1", 50, false}, "Error creating interface: set mtu: Invalid argument"},
      {{"bad name", 1420, false}, "Error creating interface: TUNSETIFF: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto d = CreateTUN(c.opts);
    ASSERT_FALSE(d.ok()) << c.opts.name;
    EXPECT_EQ(d.error().Text(), c.error);
  }
  EXPECT_EQ(if_nametoindex("tvtest1"), 0u) << "a failed creation leaves no interface";
}

TEST_F(LinuxTUNTest, ReportsUpDownAndMTUEvents) {
  create();
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 up"), 0);
  EXPECT_EQ(nextEvent(), uint32_t{EventUp});
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 mtu 1300"), 0);
  EXPECT_EQ(nextEvent(), uint32_t{EventMTUUpdate});
  EXPECT_EQ(dev_->MTU().value(), 1300);
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 down"), 0);
  EXPECT_EQ(nextEvent(), uint32_t{EventDown});
  // Changes that touch neither flag nor MTU report nothing; the next real
  // change is reported alone.
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 alias some-guid"), 0);
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 mtu 9000"), 0);
  EXPECT_EQ(nextEvent(), uint32_t{EventMTUUpdate});
  EXPECT_EQ(dev_->MTU().value(), 9000);
}

TEST_F(LinuxTUNTest, FirstEventReportsAnAlreadyUpInterface) {
  // Another device attached to a persistent interface that is already up.
  ASSERT_EQ(ns_->Sh("ip tuntap add dev tvtest2 mode tun"), 0);
  ASSERT_EQ(ns_->Sh("ip link set tvtest2 up"), 0);
  create("tvtest2", 0);
  // Nothing changes the link after create(), so this event can come only from the state found when
  // the device was attached.
  EXPECT_EQ(nextEvent(), uint32_t{EventUp});
}

TEST_F(LinuxTUNTest, ReadsRoutedPacketsAndWritesPacketsBack) {
  struct Case {
    const char* name;
    int family;
    const char* addCommand;
    const char* local;
    const char* peer;
    size_t headers;  // IP and UDP headers of the packet read
    size_t dstAt;    // offset of the destination address in it
    size_t offset;   // room in front of the packet in read and write buffers
  } cases[] = {
      {"IPv4", AF_INET, "ip addr add 10.77.0.1/24 dev tvtest0", "10.77.0.1", "10.77.0.2", 28, 16, 16},
      // A TUN link has no neighbour discovery: the datagram goes straight in.
      {"IPv6", AF_INET6, "ip -6 addr add fd00:77::1/64 dev tvtest0 nodad", "fd00:77::1", "fd00:77::2", 48, 24,
       0},
  };
  create();
  // Addresses first, then up: the order the tunnel service uses.
  for (const auto& c : cases) ASSERT_EQ(ns_->Sh(c.addCommand), 0);
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 up"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.family == AF_INET6;
    const size_t addrLen = v6 ? 16 : 4;
    // Fills ss for the current family and returns the exact address length, which the socket calls
    // need instead of the size of the larger storage type. Clearing ss first leaves the IPv6 flow
    // and scope fields at 0.
    auto address = [&](const char* text, uint16_t port, sockaddr_storage& ss) {
      ss = {};
      ss.ss_family = static_cast<sa_family_t>(c.family);
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        return socklen_t{sizeof *a};
      }
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_port = htons(port);
      inet_pton(AF_INET, text, &a->sin_addr);
      return socklen_t{sizeof *a};
    };

    // The kernel routes a datagram for the peer address into the device.
    UniqueFd s(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    sockaddr_storage local{}, peer{};
    socklen_t len = address(c.local, 0, local);
    // Port 0 lets the kernel choose. getsockname then reads the choice back, because the reply
    // built below must be addressed to that port.
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&local), len), 0);
    ASSERT_EQ(::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const uint16_t localPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    const socklen_t peerLen = address(c.peer, 9999, peer);
    const Bytes payload{'p', 'i', 'n', 'g'};
    // The peer address falls in the subnet assigned to tvtest0 but belongs to no local interface,
    // so the kernel sends the datagram out through the device.
    ASSERT_EQ(
        ::sendto(s.Get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen), 4);

    const uint8_t version = v6 ? 6 : 4;
    // The protocol byte sits at offset 9 in an IPv4 header, and the next header byte at offset 6
    // in an IPv6 one.
    const size_t protoAt = v6 ? 6 : 9;
    // The size is tested first so that the indexing after it stays within the packet.
    auto pkt = readUntil(
        [&](const Bytes& p) { return p.size() >= c.headers && (p[0] >> 4) == version && p[protoAt] == 17; },
        c.offset);
    // With the 4-byte payload that is 32 bytes for IPv4 and 52 for IPv6.
    ASSERT_EQ(pkt.size(), c.headers + payload.size());
    Bytes wantDst(addrLen);
    inet_pton(c.family, c.peer, wantDst.data());
    EXPECT_EQ(Bytes(pkt.begin() + c.dstAt, pkt.begin() + c.dstAt + addrLen), wantDst);
    EXPECT_EQ(Bytes(pkt.begin() + c.headers, pkt.end()), payload);

    // A reply written to the device reaches the socket.
    const Bytes reply{'p', 'o', 'n', 'g', '!'};
    // The packet goes behind c.offset spare bytes, and Write receives the same offset to find its
    // start.
    Bytes out(c.offset, 0);
    const Bytes ip =
        v6 ? udp6(c.peer, 9999, c.local, localPort, reply) : udp4(c.peer, 9999, c.local, localPort, reply);
    out.insert(out.end(), ip.begin(), ip.end());
    std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(out)};
    auto w = dev_->Write(bufs, c.offset);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    // Write reports packets, not bytes.
    EXPECT_EQ(*w, 1u);
    pollfd p{s.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t got[64];
    ASSERT_EQ(::recv(s.Get(), got, sizeof got, 0), 5);
    EXPECT_EQ(Bytes(got, got + 5), reply);
  }
}

TEST_F(LinuxTUNTest, ReadsBatchesAndTruncatesToTheBuffer) {
  create();
  // Without this the kernel's own IPv6 packets could take slots and upset the exact list of
  // lengths below.
  ASSERT_EQ(ns_->Sh("sysctl -w net.ipv6.conf.tvtest0.disable_ipv6=1"), 0);
  ASSERT_EQ(ns_->Sh("ip addr add 10.78.0.1/24 dev tvtest0"), 0);
  ASSERT_EQ(ns_->Sh("ip link set tvtest0 up"), 0);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(7);
  inet_pton(AF_INET, "10.78.0.2", &peer.sin_addr);
  for (int i = 0; i < 5; ++i) {
    // Each datagram is one byte longer than the last, so the lengths also reveal the order of
    // arrival.
    Bytes payload(100 + i, static_cast<uint8_t>(i));
    ASSERT_GT(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  }
  std::this_thread::sleep_for(100ms);
  // Eight slots, the last one too small for a whole packet.
  std::vector<Bytes> storage(8, Bytes(200));
  // Slot 1 has room for 40 bytes, so the second packet, 129 bytes long, is cut to 40 and the third
  // still starts cleanly in slot 2.
  storage[1] = Bytes(40);
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  size_t total = 0;
  std::vector<size_t> lengths;
  // A read may return fewer packets than there are slots, so each pass continues at the first
  // unused one. That keeps packet i in slot i however the batches fall.
  while (total < 5) {
    auto n = dev_->Read(std::span(bufs).subspan(total), std::span(sizes).subspan(total), 0);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    for (size_t i = total; i < total + *n; ++i) lengths.push_back(sizes[i]);
    total += *n;
  }
  // The first length is 20 + 8 + 100 = 128, and the others follow in steps of one apart from the
  // cut packet.
  EXPECT_EQ(lengths, (std::vector<size_t>{128, 40, 130, 131, 132}));
  ::close(s);
}

TEST_F(LinuxTUNTest, CloseUnblocksReadAndEvents) {
  create();
  Bytes buf(2000);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(buf)};
  std::vector<size_t> sizes(1);
  auto reader = std::async(std::launch::async, [&] { return dev_->Read(bufs, sizes, 0); });
  auto events = std::async(std::launch::async, [&] { return dev_->NextEvent(); });
  // Gives both threads time to block inside their calls, so that Close has to wake them and not
  // merely refuse a later call.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(dev_->Close().ok());
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(events.wait_for(3s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosed(r.error()));
  auto e = events.get();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(IsClosed(e.error()));
  // A write begun after the close must report the same closed error as the two interrupted calls.
  auto w = dev_->Write(bufs, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsClosed(w.error()));
}

}  // namespace
}  // namespace tavrio::tun
