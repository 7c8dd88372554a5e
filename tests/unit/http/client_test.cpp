/*
 * Runs the HTTP client against a real server on the loopback interface and checks what each side
 * sees. The fixture starts the server on its own thread before each test and stops it afterwards,
 * and its handlers echo, delay or oversize their answers. Tests build a Request, pass it with a
 * Context to Client::Do, and inspect the response or the error text. Where sockets, connection
 * reuse or name lookup matter, a Transport with its own hooks is handed to the client and the
 * hooks count the calls.
 */
#include "http/client.h"
#include "http/connection_pool.h"
#include "platform/os_net.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tavrio::http {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content("q=" + req.get_param_value("q"), "text/plain");
    });
    srv.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // This must stay well above the 3500 ms bound in the deadline test, or a request that waited
      // for the answer could pass as one that ended early.
      std::this_thread::sleep_for(4s);
      res.set_content("late", "text/plain");
    });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    // Binding comes before the thread starts, so the port is already known when base is built.
    // Letting the system choose it keeps parallel test runs from colliding.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // The thread sits in listen_after_bind until the server is stopped, so joining first would
    // block forever.
    srv.stop();
    th.join();
  }
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::string base;
};

TEST_F(ClientTest, GetSendsHeadersAndReadsBodyAndHeaders) {
  Request req;
  // The escaped value is a+b%26c. Left raw, the ampersand would end q after "a b" and start a
  // second parameter.
  req.url = base + "/echo?q=" + QueryEscape("a b&c");
  req.headers = {{"User-Agent", "tavrio-desktop/1.0.0.7"}};
  auto r = Client().Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "q=a b&c");
  // The server sent X-Seen-Agent, so the lookup has to ignore case.
  EXPECT_EQ(r->Header("x-seen-agent"), "tavrio-desktop/1.0.0.7");
}

TEST_F(ClientTest, PostCarriesBody) {
  Request req;
  req.method = "POST";
  req.url = base + "/post";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"email":"a@b.c"})";
  auto r = Client().Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(application/json|{"email":"a@b.c"})");
}

TEST_F(ClientTest, DeadlinesAndCancellationEndTheRequestEarly) {
  Request req;
  req.url = base + "/slow";
  auto started = std::chrono::steady_clock::now();
  // The first run is limited by the context, the second by the request's own timeout, and both
  // must report the same kind of error.
  auto r = Client().Do(Context::WithTimeout(Context::Background(), 150ms), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  EXPECT_EQ(r.error().Text(), "Get \"" + base + "/slow\": context deadline exceeded");

  req.timeout = 150ms;
  r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().Text();

  // The request still carries its 150 ms timeout from above. The cancel comes after 100 ms and has
  // to win, or the error would be a deadline and not a cancellation.
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  r = Client().Do(ctx, req);
  // The join stands before the ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().Text();
  // All three ended long before the handler answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
}

TEST_F(ClientTest, BodyCapAndRefusedConnectionAreErrors) {
  Request req;
  req.url = base + "/big";
  req.maxBodyBytes = 4096;
  auto r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().Find<BodyTooLarge>(), nullptr);
  EXPECT_EQ(r.error().Find<BodyTooLarge>()->limit, 4096u);

  // The cap is inclusive: a body of exactly 10000 bytes passes with a limit of 10000.
  req.maxBodyBytes = 10000;
  EXPECT_TRUE(Client().Do(Context::Background(), req).ok());

  // A port nobody listens on: take one and release it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks a free one, and getsockname below reads
  // back which one it was.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared, because the rest of the message describes the failed
  // connection.
  EXPECT_EQ(r.error().Text().rfind("Get \"" + req.url + "\": ", 0), 0u) << r.error().Text();
}

TEST_F(ClientTest, SocketHookSeesEverySocketAndCanRefuse) {
  int seen = 0;
  Transport own;
  own.socketHook = [&](int fd, const sockaddr& dest) -> Status {
    ++seen;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dest.sa_family, AF_INET);
    return OK();
  };
  Request req;
  req.url = base + "/echo";
  ASSERT_TRUE(Client(own).Do(Context::Background(), req).ok());
  EXPECT_EQ(seen, 1);

  // The hook's refusal must fail the request, with the hook's own text kept in the error.
  own.socketHook = [](int, const sockaddr&) -> Status { return Error("no physical interface"); };
  auto r = Client(own).Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no physical interface"), std::string::npos) << r.error().Text();
}

// A transport with its own pool reuses its connection; one with its own
// resolver never asks the system's and does not follow redirects.
TEST_F(ClientTest, PoolAndResolver) {
  std::vector<std::string> peers;
  std::mutex mu;
  srv.Get("/peer", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    // The client's address and port identify its connection, so equal entries mean that the same
    // connection was used. The handler runs on a server thread, hence the lock.
    peers.push_back(req.remote_addr + ":" + std::to_string(req.remote_port));
    res.set_content("ok", "text/plain");
  });
  srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/peer"); });
  int sockets = 0;
  std::vector<std::string> asked;
  Transport own;
  own.pool = std::make_shared<ConnectionPool>(4, 90s);
  own.socketHook = [&](int, const sockaddr&) -> Status {
    ++sockets;
    return OK();
  };
  // This resolver knows a single name and fails for the others, so a request that reaches the
  // server by that name must have used it.
  own.resolve = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "backend.invalid") return std::vector<std::string>{"127.0.0.1"};
    return Error("lookup " + host + ": no such host");
  };
  Client c(own);
  Request req;
  req.url = "http://backend.invalid:" + std::to_string(port) + "/peer";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Do(Context::Background(), req).ok());
  EXPECT_EQ(sockets, 1) << "one connection for all three";
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[2]);
  // The resolver is asked for each request, three times in all, even though only one socket was
  // opened.
  EXPECT_EQ(asked, std::vector<std::string>(3, "backend.invalid"));

  req.url = base + "/moved";  // an address literal: no lookup
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  // The redirect comes back as the answer itself, and the count of lookups below stays at three.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(asked.size(), 3u);

  req.url = "http://elsewhere.invalid/";
  r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"http://elsewhere.invalid/\": lookup elsewhere.invalid: no such host");
}

TEST(QueryEscapeTest, EncodesQueryComponents) {
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // A space becomes a plus, so a real plus has to be written as %2B to stay distinct.
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(QueryEscape("a+b&c=d/e?"), "a%2Bb%26c%3Dd%2Fe%3F");
  // Characters outside ASCII are escaped byte by byte: this letter is D1 8F in UTF-8.
  EXPECT_EQ(QueryEscape("я"), "%D1%8F");
}

}  // namespace
}  // namespace tavrio::http
