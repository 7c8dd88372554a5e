/*
 * Runs outbounds from MakeOutbound against local server processes and small TCP and UDP peers,
 * checking the data, the exact errors and the flow control a caller sees. The suite starts one
 * server per transport and shares them; each run gets a new event loop, because the fixture's
 * environment points at the loop in use. A test picks whether the test certificate is trusted,
 * calls Fresh, makes the outbound, opens a stream or datagram session with a recorder, and then
 * runs the loop until the recorder shows the expected data, an end or an error. The process-wide
 * default transport is changed on the way and put back after each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "fakes/test_tls.h"
#include "http/transport.h"
#include "proxycore/engine/proxy_probe.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/outbound/vless_stream.h"
#include "support/listening_port.h"
#include "support/spawn.h"
#include "unit/proxycore/outbound_harness.h"

namespace tavrio::proxycore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the harness
using std::chrono::milliseconds;

// The same id twice: these bytes go into the client's config, the text below onto the servers'
// command line. Change both together, or the servers refuse the client and the successful VLESS
// cases fail.
const std::array<uint8_t, 16> kUUID = {0x6b, 0xa8, 0x5e, 0x2c, 0x1f, 0x3d, 0x4a, 0x1b,
                                       0x9c, 0x0e, 0x7f, 0x21, 0x5d, 0x44, 0x83, 0xa9};
const char* const kUUIDText = "6ba85e2c-1f3d-4a1b-9c0e-7f215d4483a9";

// A vless-test-server process, stopped on destruction.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    // Close-on-exec keeps both pipe ends from leaking into other programs started by this process;
    // the child gets its write end as descriptor 1, its standard output.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), VLESS_TEST_SERVER);
    pid_ = tavrio::testing::SpawnWith(args, {}, {{out[1], 1}});
    ::close(out[1]);
    EXPECT_GT(pid_, 0);
    std::string said;
    // No port is passed on the command line, so the server's own output is the only source of it.
    // Zero means none was read, and the text collected in `said` then explains why.
    port_ = tavrio::testing::ReadListeningPort(out[0], "127.0.0.1", &said);
    EXPECT_NE(port_, 0) << "server said: " << said;
  }
  ~ServerProcess() {
    // The check matters: kill with pid -1, the value before a successful spawn, would signal every
    // process this user may signal. The waitpid afterwards reaps the child so that no zombie stays
    // behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Answers one HTTP request per connection with "hello", then closes.
void HttpHello(int fd) {
  // Read byte by byte up to the blank line that ends the headers. A peer that closes early ends
  // the loop too, and the answer is then still attempted; MSG_NOSIGNAL turns a broken connection
  // into an error instead of SIGPIPE.
  std::string req;
  char c;
  while (!req.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) req.push_back(c);
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
}

// Failure messages print these as numbers: 0 is TCP, 1 TLS, 2 WS and 3 TLSWS.
enum class Kind { TCP, TLS, WS, TLSWS };

class VLESSOutboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cert = fakes::TestCertificate::Make();
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    // The suite owns the certificate through a raw static pointer until TearDownTestSuite. It has
    // to stay alive that long because the servers and TrustTestCA use its file paths.
    cert_ = std::move(*cert).release();
    const std::vector<std::string> base = {"--uuid", kUUIDText, "--listen", "127.0.0.1"};
    // Appends to a copy of the common arguments: with({"--ws", "/vl"}) gives the id, the listen
    // address and then the WebSocket path, leaving `base` unchanged for the next server.
    auto with = [&](std::vector<std::string> more) {
      auto a = base;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    servers_ = new std::map<Kind, std::unique_ptr<ServerProcess>>();
    (*servers_)[Kind::TCP] = std::make_unique<ServerProcess>(base);
    (*servers_)[Kind::TLS] =
        std::make_unique<ServerProcess>(with({"--tls", cert_->certFile(), cert_->keyFile()}));
    (*servers_)[Kind::WS] = std::make_unique<ServerProcess>(with({"--ws", "/vl"}));
    (*servers_)[Kind::TLSWS] =
        std::make_unique<ServerProcess>(with({"--tls", cert_->certFile(), cert_->keyFile(), "--ws", "/vl"}));
  }
  static void TearDownTestSuite() {
    // Deleting the map runs each ServerProcess destructor, so the servers are gone before the
    // certificate they were started with.
    delete servers_;
    delete cert_;
    servers_ = nullptr;
    cert_ = nullptr;
  }
  void SetUp() override {
    saved_ = http::DefaultTransport();
    env.loop = holder.loop.get();
    // Stands in for the hook that is called for an outbound's socket: it notes the address family
    // and reports success, which lets a test count the sockets made in one run.
    env.protect = [this](int, int family) -> Status {
      protectedFamilies.push_back(family);
      return {};
    };
    // "vless.test" is the loopback, answered from the loop like a real resolver.
    env.resolve = [this](const std::string& name, std::function<void(Result<OutboundEnv::Addresses>)> done) {
      // Posting makes the answer arrive in a later turn of the loop, after resolve has returned.
      // The name is captured by value because the caller's reference may be gone by then.
      holder.loop->Post([name, done = std::move(done)] {
        if (name == "vless.test") {
          done(OutboundEnv::Addresses{{127, 0, 0, 1}});
        } else {
          done(Error("NXDOMAIN"));
        }
      });
    };
  }
  void TearDown() override { http::SetDefaultTransport(saved_); }

  static void TrustTestCA(bool trust) {
    // Starts from the current default so that only caFile changes. The setting is process-wide and
    // stays until the next call or TearDown, so each test sets it before making its outbound.
    http::Transport t = http::DefaultTransport();
    t.caFile = trust ? cert_->certFile() : "";
    http::SetDefaultTransport(t);
  }

  static config::Proxy Proxy(Kind kind) {
    config::Proxy p;
    p.name = "test-vless";
    p.type = config::ProxyType::VLESS;
    p.server = "127.0.0.1";
    // SetUpTestSuite fills the map for all four kinds; operator[] on a kind without a server would
    // insert a null pointer and crash here.
    p.port = (*servers_)[kind]->port();
    p.uuid = kUUID;
    p.tls = kind == Kind::TLS || kind == Kind::TLSWS;
    if (kind == Kind::WS || kind == Kind::TLSWS) {
      p.network = config::Network::WebSocket;
      // Must equal the path given to the servers with --ws, or the upgrade is refused, as the
      // wrong-path case shows. UDP is not set here; tests that need it set `udp` themselves.
      p.wsPath = "/vl";
      p.wsHeaders = {{"X-Test", "1"}};
    }
    return p;
  }

  // A fresh loop for each run (a stopped loop stays stopped).
  void Fresh() {
    // Reset puts another loop in the holder, so env.loop has to be taken again before an outbound
    // is made. Clearing the families makes their count apply to one run only.
    holder.Reset();
    env.loop = holder.loop.get();
    protectedFamilies.clear();
  }

  // Fetches "/" from `server` through `proxy`: the body, or the stream's error.
  Result<std::string> Fetch(const config::Proxy& proxy, const Destination& dest) {
    Fresh();
    auto out = MakeOutbound(proxy, env);
    // Declared before the stream and so destroyed after it: the stream never outlives the recorder
    // it reports to.
    StreamRecorder rec;
    auto stream = out->OpenStream(dest, rec);
    (void)stream->Write(Bytes("GET / HTTP/1.1\r\nHost: test\r\n\r\n"));
    // The request above was written before the loop ran, thus before the connection was up, so the
    // stream has to keep it until then. An end or an error stops the wait; an error takes
    // precedence, and an end without OnOpen also counts as a failure.
    if (!RunUntil(*holder.loop, [&] { return rec.end || rec.err; })) return Error("no end");
    if (rec.err) return rec.err;
    if (!rec.open) return Error("ended without OnOpen");
    return rec.data;
  }

  static fakes::TestCertificate* cert_;
  static std::map<Kind, std::unique_ptr<ServerProcess>>* servers_;
  http::Transport saved_;
  LoopHolder holder;
  OutboundEnv env;
  std::vector<int> protectedFamilies;
};

fakes::TestCertificate* VLESSOutboundTest::cert_ = nullptr;
std::map<Kind, std::unique_ptr<ServerProcess>>* VLESSOutboundTest::servers_ = nullptr;

TEST_F(VLESSOutboundTest, HttpThroughEveryTransportAndTheirFailures) {
  TcpServer web(HttpHello);
  ClosedPort closed;
  // Must match HttpHello's answer byte for byte, since the stream hands over the raw HTTP
  // response, headers included.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto where = [](Kind k) { return "127.0.0.1:" + std::to_string((*servers_)[k]->port()); };
  struct Case {
    std::string what;
    config::Proxy proxy;
    bool trustCA;
    Destination dest;
    std::string wantErr;  // empty: the page arrives; else the error text starts with it
  };
  // Takes the proxy by value and returns the changed copy, so a case can alter one field inline
  // without touching the others.
  auto tweak = [](config::Proxy p, const std::function<void(config::Proxy&)>& f) {
    f(p);
    return p;
  };
  const Destination byAddress{"", {127, 0, 0, 1}, web.port()};
  const Destination byName{"localhost", {}, web.port()};  // the server resolves it
  config::Proxy direct;
  direct.type = config::ProxyType::Direct;
  config::Proxy reject;
  reject.type = config::ProxyType::Reject;
  // Each failing case differs from a working one in one respect, so its error can be pinned to
  // that. A wrong id is off by a single bit: uuid[0] goes from 0x6b to 0x6a, uuid[15] from 0xa9 to
  // 0xa8. The server then closes without an answer, which looks the same to the client as a
  // destination the server cannot reach.
  const std::vector<Case> cases = {
      {"direct", direct, false, byAddress, ""},
      {"reject", reject, false, byAddress, "reject: 127.0.0.1:" + std::to_string(web.port()) + " is refused"},
      {"tcp", Proxy(Kind::TCP), false, byAddress, ""},
      {"tcp to a name", Proxy(Kind::TCP), false, byName, ""},
      {"server by name", tweak(Proxy(Kind::TCP), [](auto& p) { p.server = "vless.test"; }), false, byAddress,
       ""},
      {"server by an unknown name", tweak(Proxy(Kind::TCP), [](auto& p) { p.server = "nowhere.test"; }),
       false, byAddress, "vless: resolve nowhere.test: NXDOMAIN"},
      {"tls to a server by name, checked as servername",
       tweak(Proxy(Kind::TLS),
             [](auto& p) {
               p.server = "vless.test";
               p.serverName = "localhost";
             }),
       true, byAddress, ""},
      {"tls verified by address", Proxy(Kind::TLS), true, byAddress, ""},
      {"tls verified by name", tweak(Proxy(Kind::TLS), [](auto& p) { p.serverName = "localhost"; }), true,
       byName, ""},
      {"tls with alpn",
       tweak(Proxy(Kind::TLS),
             [](auto& p) {
               p.alpn = {"h2", "http/1.1"};
             }),
       true, byAddress, ""},
      {"tls not trusted", Proxy(Kind::TLS), false, byAddress,
       "vless: tls handshake with " + where(Kind::TLS) + ": certificate verify failed"},
      {"tls for another name", tweak(Proxy(Kind::TLS), [](auto& p) { p.serverName = "other.example"; }), true,
       byAddress, "vless: tls handshake with " + where(Kind::TLS) + ": certificate verify failed"},
      {"tls not trusted, skip-cert-verify", tweak(Proxy(Kind::TLS), [](auto& p) { p.skipCertVerify = true; }),
       false, byAddress, ""},
      {"websocket", Proxy(Kind::WS), false, byAddress, ""},
      {"websocket with Host", tweak(Proxy(Kind::WS), [](auto& p) { p.wsHost = "cdn.example"; }), false,
       byName, ""},
      {"websocket over tls", Proxy(Kind::TLSWS), true, byName, ""},
      {"websocket on the wrong path", tweak(Proxy(Kind::WS), [](auto& p) { p.wsPath = "/other"; }), false,
       byAddress, "vless: websocket upgrade with " + where(Kind::WS) + ": "},
      {"wrong uuid", tweak(Proxy(Kind::TCP), [](auto& p) { p.uuid[0] ^= 1; }), false, byAddress,
       "vless: server closed before answering"},
      {"wrong uuid over tls and websocket", tweak(Proxy(Kind::TLSWS), [](auto& p) { p.uuid[15] ^= 1; }), true,
       byAddress, "vless: server closed before answering"},
      {"destination unreachable from the server",
       Proxy(Kind::TCP),
       false,
       {"", {127, 0, 0, 1}, closed.port},
       "vless: server closed before answering"},
      {"server unreachable", tweak(Proxy(Kind::TCP), [&](auto& p) { p.port = closed.port; }), false,
       byAddress, "vless: connect to 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    TrustTestCA(c.trustCA);
    auto got = Fetch(c.proxy, c.dest);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, ok) << c.what;
      if (c.proxy.type != config::ProxyType::Reject) {
        // Exactly one IPv4 socket per run, for the direct connection as well as for a server given
        // by name. A second entry would mean another socket was opened.
        EXPECT_EQ(protectedFamilies, std::vector<int>{AF_INET}) << c.what;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(got.error().Text().starts_with(c.wantErr)) << c.what << ": " << got.error().Text();
    }
  }
}

TEST_F(VLESSOutboundTest, DestinationThatSpeaksFirst) {
  // No byte is ever written: the header must still go out for the banner to come.
  TcpServer banner([](int fd) {
    const std::string hi = "220 ready\r\n";
    (void)::send(fd, hi.data(), hi.size(), MSG_NOSIGNAL);
    // Blocks until the client sends or leaves, which keeps the connection open while the banner
    // travels back.
    char c;
    (void)::read(fd, &c, 1);
  });
  for (Kind k : {Kind::TCP, Kind::TLSWS}) {
    TrustTestCA(true);
    Fresh();
    auto out = MakeOutbound(Proxy(k), env);
    StreamRecorder rec;
    auto stream = out->OpenStream({"", {127, 0, 0, 1}, banner.port()}, rec);
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.data == "220 ready\r\n" || rec.err; }));
    EXPECT_FALSE(rec.err) << rec.err.Text();
  }
}

TEST_F(VLESSOutboundTest, DroppingTheStreamFromItsHandlerStopsEveryLayer) {
  TcpServer web(HttpHello);
  TrustTestCA(true);
  for (Kind k : {Kind::TCP, Kind::TLS, Kind::TLSWS}) {
    for (const std::string when : {"open", "data"}) {
      Fresh();
      auto out = MakeOutbound(Proxy(k), env);
      StreamRecorder rec;
      std::unique_ptr<OutboundStream> stream = out->OpenStream({"", {127, 0, 0, 1}, web.port()}, rec);
      (void)stream->Write(Bytes("GET / HTTP/1.1\r\nHost: test\r\n\r\n"));
      // Counts handler calls after the drop as well: a layer that still delivered something would
      // raise it above 1.
      int calls = 0;
      auto drop = [&] {
        ++calls;
        // Destroys the stream while one of its own callbacks is on the stack, so no layer may
        // touch its state after the handler returns.
        stream.reset();
      };
      if (when == "open") {
        rec.onOpen = drop;
      } else {
        rec.onData = drop;
      }
      // Then rounds in which a layer left behind would act.
      ASSERT_TRUE(RunUntil(
          *holder.loop, [&] { return stream == nullptr || rec.err; }, milliseconds(100)))
          << static_cast<int>(k) << " " << when;
      EXPECT_FALSE(rec.err) << rec.err.Text();
      EXPECT_EQ(calls, 1) << static_cast<int>(k) << " " << when;
      // HttpHello closes after answering, so an end would normally follow; none may reach the
      // recorder once the stream is gone.
      EXPECT_FALSE(rec.end) << static_cast<int>(k) << " " << when;
    }
  }
}

TEST_F(VLESSOutboundTest, UDPEchoThroughTheServer) {
  UdpEcho echo;
  struct Case {
    std::string what;
    Kind kind;
    bool udp;
    std::string wantErr;
  };
  const Case cases[] = {
      {"tcp", Kind::TCP, true, ""},
      {"websocket over tls", Kind::TLSWS, true, ""},
      {"udp not enabled", Kind::TCP, false, "vless: UDP is not enabled for proxy \"test-vless\""},
  };
  TrustTestCA(true);
  for (const auto& c : cases) {
    Fresh();
    auto proxy = Proxy(c.kind);
    proxy.udp = c.udp;
    auto out = MakeOutbound(proxy, env);
    struct Replier : DatagramRecorder {
      // Not owned, and null until OpenDatagrams returns, because the recorder must exist first. It
      // is set before the loop runs and delivers anything.
      OutboundDatagrams* session = nullptr;
      void OnDatagram(std::span<const uint8_t> p) override {
        DatagramRecorder::OnDatagram(p);
        // The base class has already stored the datagram, so the size is 1 only for the first
        // echo. "one" comes back, 1400 bytes go out, their echo makes the size 2, and no further
        // reply is sent.
        if (got.size() == 1) session->Send(Bytes(std::string(1400, 'b')));  // a datagram in several reads
      }
    } rec;
    auto session = out->OpenDatagrams({"", {127, 0, 0, 1}, echo.port()}, rec);
    rec.session = session.get();
    session->Send(Bytes("one"));
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.got.size() == 2 || rec.err; })) << c.what;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(rec.err) << c.what << ": " << rec.err.Text();
      // Two entries, not one joined string: datagram boundaries must survive the byte stream to
      // the server.
      EXPECT_EQ(rec.got, (std::vector<std::string>{"one", std::string(1400, 'b')})) << c.what;
    } else {
      EXPECT_TRUE(rec.err.Text().starts_with(c.wantErr)) << c.what << ": " << rec.err.Text();
    }
  }
}

// The start's check of a proxy against the test server and against stand-ins
// for servers that behave otherwise: a wrong user id fails it, a server that
// stays silent does not, and a transport failure keeps its own error.
TEST_F(VLESSOutboundTest, ProbeTellsAWrongUserIdFromASilentServer) {
  using Verdict = ProxyProbe::Verdict;
  // An echo is enough as a nameserver here: the query comes back unchanged, and the probe accepts
  // that as a sign that the server relayed it.
  UdpEcho nameserver;
  uint16_t quietPort = 0;  // a nameserver that never answers
  // Holding the socket open keeps the port bound, so queries are swallowed silently instead of
  // drawing an ICMP port-unreachable error.
  const UniqueFd quiet = BoundSocket(SOCK_DGRAM, quietPort);
  ClosedPort closed;
  auto drain = [](int fd) {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  };
  // Takes the request and never answers.
  TcpServer silent(drain);
  // Resets the connection once the request arrived.
  TcpServer resetting([](int fd) {
    char b[4096];
    (void)::read(fd, b, sizeof b);
    // Linger switched on with a zero timeout makes close send a reset instead of an orderly FIN.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  // Answers the request with something that is not VLESS (a web server's refusal).
  TcpServer notVLESS([&](int fd) {
    char b[4096];
    if (::read(fd, b, sizeof b) <= 0) return;
    const std::string resp = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    // Stays connected until the client leaves, so the probe has to judge the bytes it got and not
    // a closed connection.
    drain(fd);
  });
  const Destination answering{"", {127, 0, 0, 1}, nameserver.port()};
  const Destination unanswering{"", {127, 0, 0, 1}, quietPort};
  auto tweak = [](config::Proxy p, const std::function<void(config::Proxy&)>& f) {
    f(p);
    return p;
  };
  auto udp = [&](Kind k) { return tweak(Proxy(k), [](auto& p) { p.udp = true; }); };
  // Built on udp() so that the id is the only thing wrong; without it the probe would fail because
  // UDP is off. Here uuid[7] goes from 0x1b to 0x5b.
  auto wrongId = [&](Kind k) { return tweak(udp(k), [](auto& p) { p.uuid[7] ^= 0x40; }); };
  // Keeps the transport of `k` but aims at another port. With the silent server this gives two
  // outcomes: plain TCP is up once connected, so the 300 ms window runs out as NoAnswer, while TLS
  // never finishes its handshake and hits the limit.
  auto at = [&](Kind k, uint16_t port) { return tweak(udp(k), [port](auto& p) { p.port = port; }); };
  const std::string refused = "the server closed the connection before answering: wrong user id?";
  struct Case {
    std::string what;
    config::Proxy proxy;
    // Without a nameserver the probe stops once the transport is up, so even a wrong id goes
    // unnoticed and gives NotAsked.
    std::optional<Destination> nameserver;
    std::optional<Verdict> want;  // none: an error starting with wantErr
    std::string wantErr;
    // Far above the 300 ms window, so that only the last case, with 500 ms, is meant to reach it.
    milliseconds limit = milliseconds(10000);
  };
  const std::vector<Case> cases = {
      {"right id, the nameserver answers", udp(Kind::TCP), answering, Verdict::Accepted, ""},
      {"right id over tls and websocket", udp(Kind::TLSWS), answering, Verdict::Accepted, ""},
      {"right id, the server's answer alone is enough", udp(Kind::TCP), unanswering, Verdict::Accepted, ""},
      {"wrong id", wrongId(Kind::TCP), answering, std::nullopt, refused},
      {"wrong id over tls", wrongId(Kind::TLS), answering, std::nullopt, refused},
      {"wrong id over websocket", wrongId(Kind::WS), answering, std::nullopt, refused},
      {"reset before any answer", at(Kind::TCP, resetting.port()), answering, std::nullopt, refused},
      {"no answer within the window", at(Kind::TCP, silent.port()), answering, Verdict::NoAnswer, ""},
      {"an answer that is not VLESS", at(Kind::TCP, notVLESS.port()), answering, std::nullopt,
       "vless: response for udp to 127.0.0.1:" + std::to_string(nameserver.port()) + ": "},
      {"no nameserver: the transport only", wrongId(Kind::TCP), std::nullopt, Verdict::NotAsked, ""},
      {"server unreachable", at(Kind::TCP, closed.port), answering, std::nullopt,
       "vless: connect to 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused"},
      {"transport never up", at(Kind::TLS, silent.port()), answering, std::nullopt,
       "no connection within 500ms", milliseconds(500)},
  };
  TrustTestCA(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    auto out = MakeOutbound(c.proxy, env);
    std::optional<Result<Verdict>> got;
    int calls = 0;
    const ProxyProbe::Options o{.server = {"", {127, 0, 0, 1}, c.proxy.port},
                                .nameserver = c.nameserver,
                                .limit = c.limit,
                                .window = milliseconds(300)};
    // Declared after the outbound, `got` and `calls`, so it is destroyed before the things it
    // refers to.
    ProxyProbe probe(*holder.loop, *out, o, [&](Result<Verdict> r) {
      ++calls;
      got = std::move(r);
    });
    // Then rounds in which a second verdict would show.
    ASSERT_TRUE(RunUntil(
        *holder.loop, [&] { return got.has_value(); }, milliseconds(100)));
    EXPECT_EQ(calls, 1);
    if (c.want) {
      ASSERT_TRUE(got->ok()) << got->error().Text();
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_TRUE(got->error().Text().starts_with(c.wantErr)) << got->error().Text();
    }
  }
}

TEST_F(VLESSOutboundTest, LargeTransfersWithBackPressureLoseNothing) {
  // 8 << 20 is 8,388,608 bytes.
  constexpr size_t kTotal = 8 << 20;
  const std::string pattern = Pattern(kTotal);
  TcpServer source([&](int fd) {
    char go[2];
    if (::recv(fd, go, sizeof go, MSG_WAITALL) != 2)
      return;  // read first: unread bytes would make close a reset
    (void)::send(fd, pattern.data(), pattern.size(), MSG_NOSIGNAL);
  });
  HeldSink sink;
  TrustTestCA(true);
  for (Kind k : {Kind::TCP, Kind::TLS, Kind::TLSWS}) {
    // Download: the reader pauses after every 16 pieces and resumes a moment
    // later; every byte arrives, in order, none while paused.
    Fresh();
    auto out = MakeOutbound(Proxy(k), env);
    {
      // The inner scope destroys the stream and its recorder before Fresh replaces the loop they
      // ran on.
      StreamRecorder rec;
      auto stream = out->OpenStream({"", {127, 0, 0, 1}, source.port()}, rec);
      (void)stream->Write(Bytes("go"));
      PauseNowAndThen(rec, *stream, *holder.loop);
      ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.end || rec.err; }));
      EXPECT_FALSE(rec.err) << rec.err.Text();
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of megabytes
      // of data.
      EXPECT_TRUE(rec.data == pattern) << static_cast<int>(k) << ": " << rec.data.size() << " of " << kTotal;
    }
    // Upload: Write says "stop" while the far end does not read (however
    // much the kernel buffers on the way), OnWritable follows once it does,
    // and every byte arrives.
    Fresh();
    out = MakeOutbound(Proxy(k), env);
    // The sink is shared by all rounds, so its count and its refusal to read are restored before
    // each upload.
    sink.received = 0;
    sink.drain = false;
    StreamRecorder rec;
    auto stream = out->OpenStream({"", {127, 0, 0, 1}, sink.server.port()}, rec);
    // Reading at the far end starts only when Write has asked to stop, so the upload cannot finish
    // without going through back pressure.
    UploadPump pump{.stream = stream.get(), .extra = kTotal, .onStop = [&] { sink.drain = true; }};
    rec.onOpen = [&] { pump(); };
    rec.onWritable = [&] { pump(); };
    // Both conditions are needed: before the stream opens, received and sent are both 0 and
    // already equal, so `done` must show that the pump has finished.
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return (pump.done && sink.received == pump.sent) || rec.err; }));
    EXPECT_FALSE(rec.err) << rec.err.Text();
    EXPECT_NE(pump.stopAt, 0U) << static_cast<int>(k) << ": Write never asked to stop";
    EXPECT_GE(rec.writable, 1) << static_cast<int>(k);
  }
}

}  // namespace
}  // namespace tavrio::proxycore
