/*
 * Runs Load and fetch against a real HTTP server on loopback. Load tries its sources in order,
 * returns the first usable list, answers a repeated request from a cache, and falls back to the
 * bundled snapshot when every source fails. The server counts requests per path, which shows
 * whether an answer came from the network. Settings and cache outlive a single call, so tests set
 * their own settings and use their own path prefix to keep cache keys apart.
 */
#include "routing/loader.h"

#include <gtest/gtest.h>

#include "platform/os_net.h"
#include "unit/routing/prefix_texts.h"
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tavrio::routing {
namespace {

// A prefix-list server on loopback that counts requests per path.
class listServer {
 public:
  listServer() {
    // Runs before routing and returns Unhandled so the request goes on to its route. Paths that
    // were never registered are therefore counted too, before they get their 404. The lock is
    // needed because requests run on server threads.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      hits_[req.path]++;
      agents_.push_back(req.get_header_value("User-Agent"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding first makes the port known before the thread starts, and listening needs a thread of
    // its own because it blocks.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~listServer() {
    // stop has to come first; it ends the listening call that join waits for.
    srv_.stop();
    thread_.join();
  }
  void Serve(const std::string& path, int status, std::string body) {
    // Status and body are captured by value because the handler runs long after Serve returns.
    srv_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // An unknown path gets a zero entry here, so a source that was never asked reads as 0.
    return hits_[path];
  }
  std::vector<std::string> Agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::string> agents_;
};

// An address on loopback where nothing listens.
std::string closedURL() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the system choose a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);  // bound once, never listening: connecting is refused at once
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/list.txt";
}

// The loader's settings are process-wide: each test states its own.
class LoadTest : public ::testing::Test {
 protected:
  // No default sources, and a User-Agent the server can recognise.
  void SetUp() override { SetLoaderSettings({{}, "list-test/2"}); }
  void TearDown() override { SetLoaderSettings({}); }
};

TEST_F(LoadTest, FirstSourceFailsSecondServesThenCacheAnswers) {
  listServer s;
  s.Serve("/a/local.json", 404, "not here");
  s.Serve("/a/ru.zone", 200, "# zone\n10.1.2.3/8\n5.16.0.0/13\n");
  const std::vector<std::string> sources = {s.URL("/a/local.json"), s.URL("/a/ru.zone")};

  auto first = Load(Context::Background(), sources);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Source, "network");
  EXPECT_EQ(texts(first->Prefixes), (std::vector<std::string>{"10.0.0.0/8", "5.16.0.0/13"}));
  EXPECT_EQ(s.Hits("/a/local.json"), 1);
  EXPECT_EQ(s.Hits("/a/ru.zone"), 1);
  EXPECT_EQ(s.Agents(), (std::vector<std::string>{"list-test/2", "list-test/2"}));

  auto second = Load(Context::Background(), sources);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Source, "cache");
  EXPECT_EQ(texts(second->Prefixes), texts(first->Prefixes));
  // Unchanged counts prove that the second call sent no request, not even to the source that
  // failed before.
  EXPECT_EQ(s.Hits("/a/local.json"), 1);
  EXPECT_EQ(s.Hits("/a/ru.zone"), 1);

  // The key is the whole joined list: the second source alone is a new key.
  auto other = Load(Context::Background(), {s.URL("/a/ru.zone")});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Source, "network");
}

TEST_F(LoadTest, UnusableSourcesFallBackToTheSnapshotEveryTime) {
  listServer s;
  s.Serve("/b/empty.json", 200, "[]");
  s.Serve("/b/v6.txt", 200, "1.2.3.0/24\n2001:db8::/32\n");
  s.Serve("/b/error", 500, "1.2.3.0/24\n");
  // Each source fails in its own way: refused connections, a valid but empty list, one IPv6 line
  // that spoils the whole list, and a good body under status 500.
  const std::vector<std::string> sources = {closedURL(), closedURL(), s.URL("/b/empty.json"),
                                            s.URL("/b/v6.txt"), s.URL("/b/error")};
  for (int call = 1; call <= 2; ++call) {
    auto r = Load(Context::Background(), sources);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Source, "bundled");
    ASSERT_EQ(r->Prefixes.size(), 34u);
    EXPECT_EQ(r->Prefixes.front().String(), "5.16.0.0/13");
    // The counts grow with each call, so the bundled answer is not cached and a source that
    // recovers would be used.
    EXPECT_EQ(s.Hits("/b/empty.json"), call);
    EXPECT_EQ(s.Hits("/b/v6.txt"), call);
    EXPECT_EQ(s.Hits("/b/error"), call);
  }
}

TEST_F(LoadTest, BodyIsCutAtEightMebibytes) {
  listServer s;
  // Comment lines up to exactly 8 MiB, then a line that would fail the parse.
  std::string head = "1.2.3.0/24\n";
  std::string body = head;
  std::string filler = "#" + std::string(1022, 'x') + "\n";
  while (body.size() + filler.size() <= (8u << 20)) body += filler;
  // The remark lines bring the body to 8387595 bytes, too close to 8 MiB for another 1024. This
  // last one fills the remaining 1013 with 1012 hashes and a line feed, so the cut falls exactly
  // between two lines.
  body += std::string((8u << 20) - body.size() - 1, '#') + "\n";
  ASSERT_EQ(body.size(), 8u << 20);
  body += "2001:db8::/32\n";
  s.Serve("/c/big.txt", 200, body);
  auto r = Load(Context::Background(), {s.URL("/c/big.txt")});
  ASSERT_TRUE(r.ok());
  // Had the IPv6 line been read, parsing would have failed and the source would be "bundled".
  EXPECT_EQ(r->Source, "network");
  EXPECT_EQ(texts(r->Prefixes), std::vector<std::string>{"1.2.3.0/24"});
}

TEST_F(LoadTest, AnEmptyListUsesTheSettingsDefaults) {
  listServer s;
  s.Serve("/e/second.json", 200, R"({"prefixes": ["77.88.0.0/18"]})");
  // Without defaults an empty list goes straight to the snapshot.
  SetLoaderSettings({});
  auto none = Load(Context::Background(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Source, "bundled");

  SetLoaderSettings({{s.URL("/e/first.txt"), s.URL("/e/second.json"), s.URL("/e/third.txt")}, "list-test/3"});
  auto r = Load(Context::Background(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Source, "network");
  EXPECT_EQ(texts(r->Prefixes), std::vector<std::string>{"77.88.0.0/18"});
  // first.txt is not served, so its 404 moves Load on; second.json succeeds, so third.txt is never
  // asked.
  EXPECT_EQ(s.Hits("/e/first.txt"), 1);
  EXPECT_EQ(s.Hits("/e/third.txt"), 0);
  EXPECT_EQ(s.Agents(), (std::vector<std::string>{"list-test/3", "list-test/3"}));
}

// fetch uses the client it is given, and a status such as 418 becomes an error instead of a body.
// This test has no fixture, so it clears the settings itself.
TEST(Fetch, StatusAndCallerClient) {
  listServer s;
  SetLoaderSettings({});
  s.Serve("/d/teapot", 418, "x");
  s.Serve("/d/ok", 200, "body");
  http::Client client;
  auto bad = fetch(Context::Background(), client, s.URL("/d/teapot"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "http 418");
  auto good = fetch(Context::Background(), client, s.URL("/d/ok"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "body");
  // No User-Agent in the settings: the request carries none.
  EXPECT_EQ(s.Agents(), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace tavrio::routing
