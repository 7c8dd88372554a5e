// The engine's DNS pieces: messages, the fake-ip pool, the hijack entries,
// resolv.conf's nameservers, and the server against a nameserver on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "base/unique_fd.h"
#include "proxycore/dns/dns_message.h"
#include "proxycore/dns/dns_server.h"
#include "proxycore/dns/fake_ip_pool.h"
#include "proxycore/dns/hijack.h"
#include "proxycore/dns/resolv_conf.h"

namespace tavrio::proxycore::dns {
namespace {

netcfg::IPAddr A(const char* s) { return *netcfg::IPAddr::Parse(s); }
std::vector<uint8_t> Bytes(const char* s) {
  auto a = A(s);
  return {a.bytes.begin(), a.bytes.begin() + static_cast<ptrdiff_t>(a.Size())};
}

TEST(DnsMessageTest, QueryAnswerRoundTrip) {
  const auto query = BuildQuery(0xbeef, "Www.Example.TEST.", kTypeA);
  auto q = ParseQuery(query);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->id, 0xbeef);
  EXPECT_EQ(q->name, "www.example.test") << "lower case, no trailing dot";
  EXPECT_EQ(q->type, kTypeA);

  // BuildAnswer takes the raw query beside the parsed one. Two addresses are given so that the
  // comparison below also checks their order.
  const auto answer = BuildAnswer(query, *q, {Bytes("198.18.0.7"), Bytes("198.18.0.8")}, 60);
  EXPECT_FALSE(ParseQuery(answer).has_value()) << "a response is not a query";
  auto head = ParseResponseHead(answer);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id, 0xbeef);
  EXPECT_EQ(head->rcode, kRcodeNoError);
  EXPECT_EQ(ResponseAddresses(answer),
            (std::vector<std::vector<uint8_t>>{Bytes("198.18.0.7"), Bytes("198.18.0.8")}));

  const auto q6 = BuildQuery(1, "v6.test", kTypeAAAA);
  const auto a6 = BuildAnswer(q6, *ParseQuery(q6), {Bytes("2001:db8::5")}, 60);
  EXPECT_EQ(ResponseAddresses(a6), (std::vector<std::vector<uint8_t>>{Bytes("2001:db8::5")}));

  // An address is passed along with the failure code on purpose: BuildAnswer has to leave it out.
  const auto fail = BuildAnswer(query, *q, {Bytes("1.2.3.4")}, 60, kRcodeServFail);
  EXPECT_EQ(ParseResponseHead(fail)->rcode, kRcodeServFail);
  EXPECT_TRUE(ResponseAddresses(fail).empty()) << "a failure carries no address";
}

TEST(DnsMessageTest, MalformedQueriesAreRefused) {
  auto good = BuildQuery(1, "a.test", kTypeA);
  auto shortened = good;
  shortened.resize(good.size() - 3);
  auto badLabel = good;
  // The header takes 12 bytes, so byte 12 is the length of the first label, 1 for "a". 60 is still
  // a plain length, as pointers start at 0xc0.
  badLabel[12] = 60;  // a label running past the end
  auto noQuestion = good;
  // Bytes 4 and 5 hold the question count, high byte first, so this turns 1 into 0 while the
  // question itself stays in place.
  noQuestion[5] = 0;
  // "a" then a pointer into the header: c-ares follows it, but an answer
  // that repeats this question would point into its own header.
  auto pointer = good;
  // Byte 14 was the length of "test", after the length 1 and the 'a'. The two top bits of 0xc0
  // make it a pointer, here to offset 1.
  pointer[14] = 0xc0;
  pointer[15] = 0x01;
  for (const auto& m : {std::vector<uint8_t>{1, 2, 3}, shortened, badLabel, noQuestion, pointer}) {
    EXPECT_FALSE(ParseQuery(m).has_value());
  }
}

TEST(FakeIpPoolTest, OneAddressPerNameAndTheOldestGoesWhenFull) {
  // A /29: network .0, reserved .1 .2, usable .3 … .6, broadcast .7.
  FakeIpPool pool(*netcfg::IPPrefix::Parse("198.18.0.0/29"), 2);
  const auto a = pool.Allocate("a.test");
  EXPECT_EQ(a.String(), "198.18.0.3");
  // Asking again must not use up an address: b.test still gets .4 next.
  EXPECT_EQ(pool.Allocate("a.test"), a);
  EXPECT_EQ(pool.Allocate("b.test").String(), "198.18.0.4");
  EXPECT_EQ(pool.Allocate("c.test").String(), "198.18.0.5");
  EXPECT_EQ(pool.Allocate("d.test").String(), "198.18.0.6");
  EXPECT_EQ(pool.Allocate("e.test").String(), "198.18.0.3") << "wraps to the oldest";
  // The reverse mapping has to move with the address, or traffic to .3 would still be taken for
  // a.test.
  EXPECT_EQ(pool.Lookup(a), "e.test");
  EXPECT_NE(pool.Allocate("a.test"), a) << "a.test lost its address and gets another";
  // Contains goes by the prefix alone, so a reserved address is inside the pool although no name
  // ever owns it. The /29 ends at .7, which makes .8 the first address outside.
  EXPECT_FALSE(pool.Lookup(A("198.18.0.1")).has_value());
  EXPECT_TRUE(pool.Contains(A("198.18.0.1")));
  EXPECT_FALSE(pool.Contains(A("198.18.0.8")));
}

TEST(HijackTest, Entries) {
  auto h = Hijack::Parse({"any:53", "tcp://any:5353", "udp://10.0.0.53:53", "[fd00::53]:53"});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  struct Case {
    bool tcp;
    const char* addr;
    uint16_t port;
    bool hijacked;
  };
  const Case cases[] = {
      {false, "9.9.9.9", 53, true},  {true, "9.9.9.9", 53, false},  // "any:53" is UDP only
      {true, "9.9.9.9", 5353, true}, {false, "9.9.9.9", 5353, false},  {false, "10.0.0.53", 53, true},
      {false, "fd00::53", 53, true}, {false, "2001:db8::1", 53, true}, {false, "9.9.9.9", 54, false},
  };
  for (const auto& c : cases) {
    const Endpoint dst{A(c.addr), c.port};
    // Each row goes through one matcher only, picked by its tcp flag, so rows with the same
    // address and port can expect different results.
    EXPECT_EQ(c.tcp ? h->MatchesTcp(dst) : h->MatchesUdp(dst), c.hijacked)
        << (c.tcp ? "tcp " : "udp ") << dst.String();
  }
  // In order: no port, a scheme that is not accepted, port zero, a port above 65535 (cut to 16
  // bits, 70000 would pass as 4464), and a host name in place of an address.
  for (const char* bad : {"any", "tls://any:853", "any:0", "any:70000", "host.test:53"}) {
    auto r = Hijack::Parse({bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Text().find(bad), std::string::npos) << r.error().Text();
  }
}

TEST(ResolvConfTest, Nameservers) {
  auto fromFile =
      ResolvConfNameservers("# comment\nnameserver 10.0.0.1\nsearch x\nnameserver fe80::1%eth0\n");
  ASSERT_EQ(fromFile.size(), 2u);
  // The file gives no ports, so 53 is filled in; the zone "%eth0" of the second entry is dropped.
  EXPECT_EQ(fromFile[0].String(), "10.0.0.1:53");
  EXPECT_EQ(fromFile[1].String(), "[fe80::1]:53");
}

// A nameserver on loopback that answers A queries for *.known.test with
// 203.0.113.9 and ignores every other query.
class LoopbackNameserver {
 public:
  LoopbackNameserver() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // Address().
    bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Wakes recvfrom every 100 ms so that serve() sees stop_; without it the join in the
    // destructor could wait forever.
    timeval tv{0, 100000};
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackNameserver() {
    stop_ = true;
    thread_.join();
  }
  Endpoint Address() const { return Endpoint{A("127.0.0.1"), port_}; }
  int Queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Counted before the filter, so ignored queries count too and a count of 0 means that
      // nothing arrived.
      ++queries_;
      std::vector<uint8_t> msg(buf, buf + n);
      auto q = ParseQuery(msg);
      if (!q || q->type != kTypeA || q->name.find("known.test") == std::string::npos) continue;
      auto answer = BuildAnswer(msg, *q, {Bytes("203.0.113.9")}, 300);
      sendto(fd_.Get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = EventLoop::Create();
    ASSERT_TRUE(loop.ok());
    loop_ = std::move(*loop);
    runner_ = std::thread([this] { loop_->Run(); });
  }
  // The server goes first, on the loop's thread. After Stop the loop drops posted tasks, and
  // OnLoop would wait forever.
  void TearDown() override {
    OnLoop([this] { server_.reset(); });
    loop_->Stop();
    runner_.join();
  }
  // Runs f on the loop's thread and returns once it has finished, which is why callers may capture
  // locals by reference. Calling it from the loop's own thread would deadlock.
  void OnLoop(std::function<void()> f) {
    std::promise<void> done;
    loop_->Post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  void MakeServer(FakeIpPool* fake, std::vector<Endpoint> upstreams) {
    OnLoop([&] {
      server_ = std::make_unique<DnsServer>(*loop_, fake, names_, upstreams, nullptr,
                                            std::chrono::milliseconds(300));
    });
  }
  // Waits twice: OnLoop returns when the query has been started, the future when its reply is in.
  // The callback must run exactly once, since a second set_value throws and a missing one blocks
  // the test.
  std::vector<uint8_t> Ask(const std::string& name, uint16_t type) {
    std::promise<std::vector<uint8_t>> got;
    OnLoop([&] {
      server_->Query(BuildQuery(7, name, type), [&](std::vector<uint8_t> r) { got.set_value(r); });
    });
    return got.get_future().get();
  }

  std::unique_ptr<EventLoop> loop_;
  std::thread runner_;
  NameCache names_;
  std::unique_ptr<DnsServer> server_;
};

TEST_F(DnsServerTest, ForwardsRemembersAndFallsBack) {
  LoopbackNameserver ns;
  // A port nobody listens on comes first (refused at once): the next
  // nameserver is asked.
  MakeServer(nullptr, {Endpoint{A("127.0.0.1"), 9}, ns.Address()});
  auto r = Ask("www.known.test", kTypeA);
  EXPECT_EQ(ResponseAddresses(r), (std::vector<std::vector<uint8_t>>{Bytes("203.0.113.9")}));
  std::optional<std::string> name;
  // Read on the loop's thread, where the server runs, so that the two do not touch the cache at
  // once.
  OnLoop([&] { name = names_.Lookup(A("203.0.113.9")); });
  EXPECT_EQ(name, "www.known.test") << "answers are remembered for domain rules";

  // A query no nameserver answers times out on each and fails.
  auto unanswered = Ask("nobody.test", kTypeA);
  EXPECT_EQ(ParseResponseHead(unanswered)->rcode, kRcodeServFail);
}

TEST_F(DnsServerTest, FakeIpAnswersLocally) {
  LoopbackNameserver ns;
  FakeIpPool pool(*netcfg::IPPrefix::Parse("198.18.0.0/16"), 2);
  MakeServer(&pool, {ns.Address()});
  auto a = ResponseAddresses(Ask("www.known.test", kTypeA));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], Bytes("198.18.0.3"));
  // The pool holds IPv4 addresses only, so the AAAA query gets a reply without addresses and is
  // not forwarded either.
  EXPECT_TRUE(ResponseAddresses(Ask("www.known.test", kTypeAAAA)).empty());
  EXPECT_EQ(ns.Queries(), 0) << "fake-ip answers without asking upstream";
}

}  // namespace
}  // namespace tavrio::proxycore::dns
