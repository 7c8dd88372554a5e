/*
 * Runs the direct and reject outbounds against real loopback sockets on an event loop that the
 * test turns itself. The environment gives the outbound its loop and the protect and resolve
 * hooks; what happens to a stream or datagram session arrives in a recorder, and RunUntil turns
 * the loop until the recorder shows the awaited state. Nothing is expected to be reported before
 * the loop turns. A test that starts afresh must keep one order: reset the holder, fetch the loop
 * pointer again, then build a new outbound from the updated environment.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "base/sys_error.h"
#include "proxycore/outbound/outbound.h"
#include "unit/proxycore/outbound_harness.h"

namespace tavrio::proxycore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the harness
using std::chrono::milliseconds;

// Raw address bytes in network order; four bytes mean IPv4, where the IPv6 case below uses
// sixteen.
const std::vector<uint8_t> kLoopback = {127, 0, 0, 1};

// Any type other than Direct is given the name REJECT, so this suits the two built-in types only.
config::Proxy Named(config::ProxyType type) {
  config::Proxy p;
  p.type = type;
  p.name = type == config::ProxyType::Direct ? "DIRECT" : "REJECT";
  return p;
}

class DirectTest : public ::testing::Test {
 protected:
  DirectTest() {
    env.loop = holder.loop.get();
    // The call is recorded before it is refused, so protectedFds counts attempts and not
    // successes. The error text "no uplink" must turn up at the end of the stream's own error.
    env.protect = [this](int fd, int family) -> Status {
      protectedFds.push_back({fd, family});
      if (refuseProtect) return Error("no uplink");
      return {};
    };
    // "*.test" names are loopback, after a round on the loop like a real
    // resolver; anything else does not exist.
    env.resolve = [this](const std::string& name, std::function<void(Result<OutboundEnv::Addresses>)> done) {
      resolved.push_back(name);
      // The name is copied and the callback moved into the posted work, because both parameters
      // are gone by the time the loop runs it.
      holder.loop->Post([name, done = std::move(done)] {
        if (name.ends_with(".test")) {
          done(OutboundEnv::Addresses{kLoopback});
        } else {
          done(Error("NXDOMAIN"));
        }
      });
    };
    // Built last, once the loop and both hooks are in env.
    direct = MakeOutbound(Named(config::ProxyType::Direct), env);
  }

  // Declared first and so destroyed last: the loop outlives the outbound that uses it.
  LoopHolder holder;
  OutboundEnv env;
  std::unique_ptr<Outbound> direct;
  // Descriptor and address family for each call of the protect hook. One entry after a connection
  // means that one socket was made for it.
  std::vector<std::pair<int, int>> protectedFds;
  std::vector<std::string> resolved;
  bool refuseProtect = false;
};

TEST_F(DirectTest, StreamToAddressAndDomainEchoesAndHalfCloses) {
  TcpServer server(Echo);
  TcpServer server6(Echo, AF_INET6);
  std::vector<uint8_t> v6Loopback(16);
  v6Loopback[15] = 1;
  struct Case {
    Destination dest;
    bool resolves;
    int family;
  };
  const Case cases[] = {
      {{"", kLoopback, server.port()}, false, AF_INET},
      {{"echo.test", {}, server.port()}, true, AF_INET},
      {{"127.0.0.1", {}, server.port()}, false, AF_INET},  // a literal needs no resolver
      {{"", v6Loopback, server6.port()}, false, AF_INET6},
  };
  for (const auto& c : cases) {
    protectedFds.clear();
    resolved.clear();
    holder.Reset();
    env.loop = holder.loop.get();
    direct = MakeOutbound(Named(config::ProxyType::Direct), env);
    // Declared before the stream, so the stream is destroyed first and cannot report to a recorder
    // that is gone.
    StreamRecorder rec;
    auto stream = direct->OpenStream(c.dest, rec);
    // Queued before the connection is up, sent once it is.
    EXPECT_TRUE(stream->Write(Bytes("hello ")));
    // ShutdownWrite ends only the sending side. The echoed bytes must still come in afterwards,
    // followed by the server's end of stream.
    rec.onOpen = [&] {
      EXPECT_TRUE(stream->Write(Bytes("world")));
      stream->ShutdownWrite();
    };
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.end || rec.err; })) << c.dest.domain;
    EXPECT_FALSE(rec.err) << rec.err.Text();
    EXPECT_TRUE(rec.open);
    EXPECT_EQ(rec.data, "hello world");
    ASSERT_EQ(protectedFds.size(), 1U);
    EXPECT_EQ(protectedFds[0].second, c.family);
    EXPECT_EQ(resolved, c.resolves ? std::vector<std::string>{"echo.test"} : std::vector<std::string>{});
  }
}

TEST_F(DirectTest, StreamFailuresNameWhatFailed) {
  ClosedPort closed;
  TcpServer server(Echo);
  struct Case {
    const char* what;
    Destination dest;
    bool refuseProtect;
    std::string text;
    // Zero where no system call failed: the resolver and the protect hook return plain errors
    // without an errno.
    int errnoCode;
  };
  const Case cases[] = {
      {"refused",
       {"", kLoopback, closed.port},
       false,
       "direct: connect to 127.0.0.1:" + std::to_string(closed.port) + ": " + ErrnoText(ECONNREFUSED),
       ECONNREFUSED},
      {"unknown name", {"nowhere.invalid", {}, 80}, false, "direct: resolve nowhere.invalid: NXDOMAIN", 0},
      {"protect refused",
       {"", kLoopback, server.port()},
       true,
       "direct: connect to 127.0.0.1:" + std::to_string(server.port()) + ": no uplink",
       0},
  };
  for (const auto& c : cases) {
    refuseProtect = c.refuseProtect;
    holder.Reset();
    env.loop = holder.loop.get();
    direct = MakeOutbound(Named(config::ProxyType::Direct), env);
    StreamRecorder rec;
    auto stream = direct->OpenStream(c.dest, rec);
    // The caller has no stream in hand until OpenStream returns, so even a failure known at once
    // has to wait for the loop.
    EXPECT_FALSE(rec.err) << c.what << ": reported from inside OpenStream";
    ASSERT_TRUE(RunUntil(
        *holder.loop, [&] { return static_cast<bool>(rec.err); }, milliseconds(50)))
        << c.what;
    EXPECT_EQ(rec.err.Text(), c.text) << c.what;
    EXPECT_EQ(ErrnoOf(rec.err), c.errnoCode) << c.what;
    EXPECT_FALSE(rec.open) << c.what;
    EXPECT_FALSE(rec.afterError) << c.what << ": a call followed the error";
  }
  // Without a resolver, a name cannot be reached.
  holder.Reset();
  env.loop = holder.loop.get();
  // Clears the hook, so the outbound has to notice the empty function and report an error instead
  // of calling it.
  env.resolve = nullptr;
  direct = MakeOutbound(Named(config::ProxyType::Direct), env);
  StreamRecorder rec;
  auto stream = direct->OpenStream({"echo.test", {}, server.port()}, rec);
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return static_cast<bool>(rec.err); }));
  EXPECT_EQ(rec.err.Text(), "direct: resolve echo.test: no resolver");
}

TEST_F(DirectTest, PeerResetIsAnError) {
  TcpServer server([](int fd) {
    // Waits for the client's byte, so the reset hits a connection that is already established and
    // not one still being set up.
    char c;
    (void)::read(fd, &c, 1);
    linger lg{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  });
  StreamRecorder rec;
  auto stream = direct->OpenStream({"", kLoopback, server.port()}, rec);
  (void)stream->Write(Bytes("x"));
  // Waiting for either outcome lets a reset that is reported as a normal end fail on the next line
  // rather than by running out of time.
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.err || rec.end; }));
  ASSERT_TRUE(rec.err);
  EXPECT_EQ(ErrnoOf(rec.err), ECONNRESET) << rec.err.Text();
}

TEST_F(DirectTest, DestroyingTheStreamFromItsHandlerStopsEverything) {
  TcpServer server([](int fd) {
    // 1 MiB is more than one read is likely to take, so data is still on its way when the handler
    // drops the stream.
    const std::string big(1 << 20, 'z');
    (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  });
  for (const char* when : {"open", "data"}) {
    holder.Reset();
    env.loop = holder.loop.get();
    direct = MakeOutbound(Named(config::ProxyType::Direct), env);
    StreamRecorder rec;
    std::unique_ptr<OutboundStream> stream = direct->OpenStream({"", kLoopback, server.port()}, rec);
    int calls = 0;
    // Destroys the stream while one of its own calls is on the stack. Once the handler returns,
    // the implementation may not touch the stream's members again.
    auto drop = [&] {
      ++calls;
      stream.reset();
    };
    if (std::string(when) == "open") {
      rec.onOpen = drop;
    } else {
      rec.onData = drop;
    }
    // Then rounds in which a dangling stream would act.
    ASSERT_TRUE(RunUntil(
        *holder.loop, [&] { return stream == nullptr; }, milliseconds(100)))
        << when;
    EXPECT_EQ(calls, 1) << when;
    // Dropping the stream is the owner's own act, so neither an end nor an error may follow.
    EXPECT_FALSE(rec.end || rec.err) << when;
  }
}

TEST_F(DirectTest, BackPressureBothWays) {
  constexpr size_t kTotal = 8 << 20;
  // Upload: the server reads nothing until the client saw Write say "stop".
  HeldSink sink;
  {
    // The enclosing block destroys this stream before the holder is reset for the download half.
    StreamRecorder rec;
    auto stream = direct->OpenStream({"", kLoopback, sink.server.port()}, rec);
    // Reading starts only from onStop, so the upload cannot finish unless Write has asked for a
    // pause. The pump keeps its progress between calls, which is why both handlers below use it by
    // reference.
    UploadPump pump{.stream = stream.get(), .extra = kTotal, .onStop = [&] { sink.drain = true; }};
    rec.onOpen = [&] { pump(); };
    rec.onWritable = [&] { pump(); };
    // pump.done alone is not enough: bytes that Write accepted may still be queued, so the count
    // at the server must catch up too.
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return (pump.done && sink.received == pump.sent) || rec.err; }));
    EXPECT_FALSE(rec.err) << rec.err.Text();
    EXPECT_NE(pump.stopAt, 0U) << "Write never asked to stop";
    // After a stop the pump goes on only when OnWritable is called, so at least one call must have
    // come.
    EXPECT_GE(rec.writable, 1);
  }
  // Download: the reader pauses after each piece and resumes a little later;
  // every byte arrives in order and none while paused.
  const std::string pattern = Pattern(kTotal);
  TcpServer source([&](int fd) {
    for (size_t off = 0; off < pattern.size();) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error return; without it SIGPIPE would end the test process.
      const ssize_t w = ::send(fd, pattern.data() + off, pattern.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  });
  holder.Reset();
  env.loop = holder.loop.get();
  direct = MakeOutbound(Named(config::ProxyType::Direct), env);
  StreamRecorder rec;
  auto stream = direct->OpenStream({"", kLoopback, source.port()}, rec);
  PauseNowAndThen(rec, *stream, *holder.loop);
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.end || rec.err; }));
  EXPECT_FALSE(rec.err) << rec.err.Text();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 8 MiB of text.
  EXPECT_TRUE(rec.data == pattern) << "received " << rec.data.size() << " of " << kTotal;
}

TEST_F(DirectTest, DatagramsEchoThroughAConnectedSocket) {
  UdpEcho echo;
  for (const Destination& dest :
       {Destination{"", kLoopback, echo.port()}, Destination{"udp.test", {}, echo.port()}}) {
    protectedFds.clear();
    holder.Reset();
    env.loop = holder.loop.get();
    direct = MakeOutbound(Named(config::ProxyType::Direct), env);
    // Answers from inside the callback, which checks that Send may be called there. The base class
    // records first, so the size is 1 only for the first datagram and "two" is sent once; its echo
    // makes the size 2 and ends the exchange.
    struct Replier : DatagramRecorder {
      OutboundDatagrams* session = nullptr;
      void OnDatagram(std::span<const uint8_t> p) override {
        DatagramRecorder::OnDatagram(p);
        if (got.size() == 1) session->Send(Bytes("two"));
      }
    } rec;
    auto session = direct->OpenDatagrams(dest, rec);
    // Must be set before the loop turns, since OnDatagram uses it without a check.
    rec.session = session.get();
    session->Send(Bytes("one"));  // before the socket exists: waits for it
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.got.size() == 2 || rec.err; })) << dest.domain;
    EXPECT_FALSE(rec.err) << rec.err.Text();
    EXPECT_EQ(rec.got, (std::vector<std::string>{"one", "two"}));
    // Both datagrams went through the same socket.
    ASSERT_EQ(protectedFds.size(), 1U);
    EXPECT_EQ(protectedFds[0].second, AF_INET);
  }
}

TEST_F(DirectTest, DatagramsToAClosedPortFailWithTheErrnoText) {
  // A TCP listener holds the number; no UDP socket has it, so the kernel
  // answers with port unreachable.
  uint16_t port = 0;
  UniqueFd tcpHold = BoundSocket(SOCK_STREAM, port);
  DatagramRecorder rec;
  auto session = direct->OpenDatagrams({"", kLoopback, port}, rec);
  // The refusal comes as an answer to a datagram, so without this Send there would be no error to
  // wait for.
  session->Send(Bytes("anyone?"));
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return static_cast<bool>(rec.err); }));
  EXPECT_EQ(rec.err.Text(),
            "direct: udp to 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(ECONNREFUSED));
  EXPECT_TRUE(rec.got.empty());
}

// The environment holds a loop and no hooks: rejecting needs neither a socket nor a lookup, even
// for a domain name.
TEST(RejectTest, EveryStreamAndSessionFailsFromTheLoop) {
  LoopHolder holder;
  OutboundEnv env;
  env.loop = holder.loop.get();
  auto reject = MakeOutbound(Named(config::ProxyType::Reject), env);
  StreamRecorder s;
  DatagramRecorder d;
  auto stream = reject->OpenStream({"ads.example", {}, 443}, s);
  auto session = reject->OpenDatagrams({"", {10, 0, 0, 1}, 53}, d);
  StreamRecorder late;  // dropped before the loop ran: never reports
  reject->OpenStream({"x.example", {}, 1}, late).reset();
  // Write returns true although the data goes nowhere, so the caller is not told to pause for an
  // OnWritable.
  EXPECT_TRUE(stream->Write(Bytes("ignored")));
  session->Send(Bytes("ignored"));
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(d.err);
  ASSERT_TRUE(RunUntil(
      *holder.loop, [&] { return s.err && d.err; }, milliseconds(50)));
  // The destination appears as the caller gave it, a domain or an address in dotted form, followed
  // by the port.
  EXPECT_EQ(s.err.Text(), "reject: ads.example:443 is refused by the rules");
  EXPECT_EQ(d.err.Text(), "reject: 10.0.0.1:53 is refused by the rules");
  EXPECT_FALSE(s.open);
  EXPECT_FALSE(late.err);
}

}  // namespace
}  // namespace tavrio::proxycore
