// The Linux bind's segmentation offload and receive coalescing on the
// loopback interface: bursts arrive whole and in order with every
// combination of the offloads on either side, receivers with few slots keep
// the rest for later calls, and a kernel refusing segmentation costs no
// datagram.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "conn/linux/bind_options.h"
#include "unit/conn/socket_batches.h"

namespace tavrio::conn {
namespace {

using namespace bindtest;

// UDP_NO_CHECK6_TX / _RX (linux/udp.h).
constexpr int kNoCheck6Tx = 101, kNoCheck6Rx = 102;

struct Pair {
  std::shared_ptr<LinuxBindCounters> sent = std::make_shared<LinuxBindCounters>();
  std::shared_ptr<LinuxBindCounters> received = std::make_shared<LinuxBindCounters>();
  std::unique_ptr<Bind> a, b;  // a sends to b
  OpenResult oa, ob;

  Pair(LinuxBindOptions sender, LinuxBindOptions receiver) {
    sender.counters = sent;
    receiver.counters = received;
    a = NewLinuxBindWithOptions(std::move(sender));
    b = NewLinuxBindWithOptions(std::move(receiver));
    auto ra = a->Open(0);
    auto rb = b->Open(0);
    EXPECT_TRUE(ra.ok() && rb.ok());
    if (ra.ok()) oa = *ra;
    if (rb.ok()) ob = *rb;
  }
  ~Pair() {
    (void)a->Close();
    (void)b->Close();
  }
  Endpoint toB(bool v6) const {
    return Endpoint::Parse(fmt::format("{}:{}", v6 ? "[::1]" : "127.0.0.1", ob.port)).value();
  }
  const ReceiveFunc& atB(bool v6) const { return ob.receivers.at(v6 ? 1 : 0); }
  std::vector<std::pair<Bytes, Endpoint>> receiveAtB(bool v6, size_t want, size_t slots = 16,
                                                     size_t slotSize = 2076) {
    return receive(atB(v6), want, slots, slotSize, b.get());
  }
};

LinuxBindOptions options(bool segmentation, bool coalescing) {
  LinuxBindOptions o;
  o.segmentation = segmentation;
  o.coalescing = coalescing;
  return o;
}

// Datagrams whose bytes tell their index and offset apart.
std::vector<Bytes> numbered(const std::vector<size_t>& lengths) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < lengths.size(); ++i) {
    Bytes b(lengths[i]);
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
    out.push_back(std::move(b));
  }
  return out;
}

// 200 datagrams of the engine's usual size and a short last one.
std::vector<size_t> burst() {
  std::vector<size_t> lengths(200, 1452);
  lengths.push_back(92);
  return lengths;
}

void expectSame(const std::vector<std::pair<Bytes, Endpoint>>& got, const std::vector<Bytes>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].first.size(), want[i].size()) << "datagram " << i;
    ASSERT_EQ(got[i].first, want[i]) << "datagram " << i;
  }
}

// Duplicates would come before a marker sent last.
void expectNothingMore(Pair& p, bool v6) {
  const Bytes marker{0xee, 0xee};
  ASSERT_TRUE(sendAll(*p.a, {marker}, p.toB(v6)).ok());
  const auto next = p.receiveAtB(v6, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].first, marker);
}

TEST(LinuxBindOffload, BurstArrivesWholeWithEitherOffloadOnEitherSide) {
  for (bool v6 : {false, true}) {
    for (bool segmentation : {true, false}) {
      for (bool coalescing : {true, false}) {
        SCOPED_TRACE(
            fmt::format("{} segmentation={} coalescing={}", v6 ? "IPv6" : "IPv4", segmentation, coalescing));
        Pair p(options(segmentation, true), options(true, coalescing));
        const auto out = numbered(burst());
        ASSERT_TRUE(sendAll(*p.a, out, p.toB(v6)).ok());
        const auto got = p.receiveAtB(v6, out.size(), 128);
        expectSame(got, out);
        for (const auto& [bytes, from] : got) {
          ASSERT_EQ(from.DstPort(), p.oa.port);
          ASSERT_EQ(from.SrcToString(), v6 ? "::1" : "127.0.0.1");
        }
        if (segmentation) {
          EXPECT_LT(p.sent->sentMessages, out.size()) << "runs go as one message each";
          EXPECT_GT(p.sent->segmentedMessages, 0u);
        } else {
          EXPECT_EQ(p.sent->sentMessages, out.size());
          EXPECT_EQ(p.sent->segmentedMessages, 0u);
        }
        if (segmentation && coalescing) {
          EXPECT_LT(p.received->recvMessages, out.size()) << "segmented messages stay whole on loopback";
          EXPECT_GT(p.received->coalescedMessages, 0u);
        } else {
          EXPECT_EQ(p.received->recvMessages, out.size());
        }
      }
    }
  }
}

TEST(LinuxBindOffload, ReceiverWithFewSlotsGetsEveryDatagramInOrder) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Pair p(options(true, true), options(true, true));
    const auto out = numbered(burst());
    ASSERT_TRUE(sendAll(*p.a, out, p.toB(v6)).ok());
    expectSame(p.receiveAtB(v6, out.size(), 3), out);
    expectNothingMore(p, v6);
  }
}

TEST(LinuxBindOffload, MixedLengthsAndSlotsShorterThanDatagrams) {
  std::vector<size_t> lengths = {0, 1, 1200, 1200, 1200, 700, 1200, 1200, 9000, 9000, 20, 0, 0, 64, 64};
  lengths.insert(lengths.end(), 70, 100);  // more than one message's worth of segments
  lengths.insert(lengths.end(), {1452, 1452, 1453, 1452});
  const struct {
    const char* name;
    size_t slotSize;
  } cases[] = {{"slots fit every datagram", 9000}, {"longer datagrams cut to the slot", 1000}};
  for (const auto& c : cases) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, v6 ? "IPv6" : "IPv4"));
      Pair p(options(true, true), options(true, true));
      const auto out = numbered(lengths);
      ASSERT_TRUE(sendAll(*p.a, out, p.toB(v6)).ok());
      const auto got = p.receiveAtB(v6, out.size(), 7, c.slotSize);
      ASSERT_EQ(got.size(), out.size());
      for (size_t i = 0; i < out.size(); ++i) {
        const size_t len = std::min(out[i].size(), c.slotSize);
        ASSERT_EQ(got[i].first, Bytes(out[i].begin(), out[i].begin() + static_cast<long>(len))) << i;
      }
    }
  }
}

// A bulk transfer's datagrams land straight in the caller's slots once a
// large message has shown their length; when the length changes, or a
// message brings more datagrams than there are slots, they still arrive
// whole and in order. Each run is one send, received before the next.
TEST(LinuxBindOffload, DatagramsLandInTheirSlotsAndSurviveLengthChanges) {
  const std::vector<std::vector<size_t>> runs = {
      std::vector<size_t>(90, 1452), std::vector<size_t>(90, 1452),  // the engine's full-sized message
      std::vector<size_t>(60, 1300), std::vector<size_t>(60, 1300),  // shorter: joined once, then in place
      std::vector<size_t>(3, 96),                                    // acknowledgements between them
      std::vector<size_t>(60, 1300), {2000}, {0},
      std::vector<size_t>(45, 1500), std::vector<size_t>(45, 1500),  // longer than the slots' share
      std::vector<size_t>(20, 96)};
  const struct {
    const char* name;
    size_t slots;
    uint64_t inPlace;  // at least this many datagrams land in their slots
  } cases[] = {{"many slots", 128, 250}, {"fewer slots than a message has datagrams", 5, 20}};
  for (const auto& c : cases) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, v6 ? "IPv6" : "IPv4"));
      Pair p(options(true, true), options(true, true));
      for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(fmt::format("run {}", r));
        const auto run = numbered(runs[r]);
        ASSERT_TRUE(sendAll(*p.a, run, p.toB(v6)).ok());
        expectSame(p.receiveAtB(v6, run.size(), c.slots), run);
      }
      EXPECT_GE(p.received->scatteredDatagrams, c.inPlace);
      expectNothingMore(p, v6);
    }
  }
}

// Without UDP checksums the kernel refuses segmentation (EINVAL) but sends
// single datagrams; IPv6 receivers must be told to take such datagrams.
void noChecksums(int fd, int family) {
  const int one = 1;
  if (family == AF_INET) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  } else {
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, kNoCheck6Tx, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, kNoCheck6Rx, &one, sizeof one), 0);
  }
}

TEST(LinuxBindOffload, RefusedSegmentationSendsEachDatagramExactlyOnce) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    LinuxBindOptions sender = options(true, true), receiver = options(true, true);
    sender.onSocket = receiver.onSocket = noChecksums;
    Pair p(sender, receiver);
    // A lone datagram first: the refusal comes after the kernel took it.
    std::vector<size_t> lengths = burst();
    lengths.insert(lengths.begin(), 60);
    auto out = numbered(lengths);
    ASSERT_TRUE(sendAll(*p.a, out, p.toB(v6)).ok());
    EXPECT_EQ(p.sent->segmentationRefused, 1u);
    EXPECT_EQ(p.sent->sentMessages, out.size());
    // Later sends go one datagram per message straight away.
    const auto more = numbered({300, 300, 300});
    ASSERT_TRUE(sendAll(*p.a, more, p.toB(v6)).ok());
    EXPECT_EQ(p.sent->segmentationRefused, 1u);
    EXPECT_EQ(p.sent->segmentedMessages, 0u);
    out.insert(out.end(), more.begin(), more.end());
    expectSame(p.receiveAtB(v6, out.size()), out);
    expectNothingMore(p, v6);
  }
}

TEST(LinuxBindOffload, StaleSourceAddressKeepsSegmentationOn) {
  Pair p(options(true, true), options(true, true));
  Endpoint to = p.toB(false);
  to.SetSrc(IPAddr::V4({192, 0, 2, 77}), 0);  // not an address of this host
  const auto out = numbered(burst());
  ASSERT_TRUE(sendAll(*p.a, out, to).ok());
  expectSame(p.receiveAtB(false, out.size()), out);
  expectNothingMore(p, false);
  EXPECT_EQ(p.sent->segmentationRefused, 0u) << "the source address was at fault, not segmentation";
  EXPECT_GT(p.sent->segmentedMessages, 0u);
}

TEST(LinuxBindOffload, CloseDropsLeftoversAndFailsTheReceiver) {
  Pair p(options(true, true), options(true, true));
  const auto out = numbered(burst());
  ASSERT_TRUE(sendAll(*p.a, out, p.toB(false)).ok());
  const auto first = p.receiveAtB(false, 2, 2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(p.b->Close().ok());
  RecvBatch rb(2);
  auto r = p.atB(false)(rb.bufs, rb.sizes, rb.eps);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosed(r.error()));
}

}  // namespace
}  // namespace tavrio::conn
