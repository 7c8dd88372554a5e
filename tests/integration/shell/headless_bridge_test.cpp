// The headless bridge over real HTTP on loopback: calls, error texts,
// server-sent events, the UI files, and the refusals that keep other pages
// and hosts out.
#include <httplib.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/headless/headless_shell.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

// Runs a HeadlessShell on its own thread and talks to it over loopback HTTP as a browser page
// would. SetUp registers the bound methods, starts the shell, waits for its startup callback to
// deliver the handle, then cuts the port and token out of the line written to announce_. Tests go
// through call() when the token header is wanted, and build their own client when the headers
// themselves are under test. The shell uses the fixture's stream and asset table, so TearDown must
// quit it and join the thread before those members are destroyed.
class HeadlessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_["Echo"] = [](const json& args) -> Result<json> { return args; };
    bindings_["Fail"] = [](const json&) -> Result<json> { return Error("key_limit_exceeded:abc \"quoted\""); };
    // Looks up handle_ only when called, because the binding is registered before handle_ holds a
    // future.
    bindings_["Emit"] = [this](const json& args) -> Result<json> {
      handle_.get()->EmitEvent(args.at(0).get<std::string>(), args.at(1));
      return json(nullptr);
    };
    // The atomic counter lets the test thread see whether a request reached a binding at all,
    // whatever the response said.
    bindings_["Count"] = [this](const json&) -> Result<json> { return json(++calls_); };
    fs_ = EmbeddedFS({{"frontend/dist/index.html", "<!doctype html><p>ui</p>"},
                      {"frontend/dist/assets/app.js", "console.log(1)"}});

    core::ShellOptions opts;
    opts.bindings = bindings_;
    opts.assets = &fs_;
    opts.onStartup = [this](std::shared_ptr<core::ShellHandle> h) { handleReady_.set_value(std::move(h)); };
    opts.onShutdown = [this] { shutdownCalled_ = true; };
    // Shared because both the Emit binding and TearDown call get(), which a plain future allows
    // only once.
    handle_ = handleReady_.get_future().share();
    // The thread captures its own copy of opts, since the local one ends with SetUp. It writes
    // runResult_ without a lock, which works because the result is read only after the join.
    runner_ = std::thread([this, opts] {
      HeadlessShell shell({"", &announce_, false});
      runResult_ = shell.Run(opts);
    });
    // announce_ has no lock, so reading it relies on the shell having written its line before it
    // runs onStartup.
    ASSERT_EQ(handle_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string line = announce_.str();
    ASSERT_EQ(line.rfind("bridge: http://127.0.0.1:", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    auto rest = line.substr(std::string("bridge: http://127.0.0.1:").size());
    port_ = std::stoi(rest.substr(0, rest.find('/')));
    auto tokenAt = rest.find("/?token=");
    ASSERT_NE(tokenAt, std::string::npos);
    // The marker "/?token=" takes 8 characters and the final newline one more, hence 9. With a
    // five-digit port, rest has 5 + 8 + 64 + 1 = 78 characters and tokenAt is 5, which leaves 78 -
    // 5 - 9 = 64.
    token_ = rest.substr(tokenAt + 8, rest.size() - tokenAt - 9);
    ASSERT_EQ(token_.size(), 64u);
    ASSERT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // This also runs after a failed assertion in SetUp, so the zero-second wait checks for the
  // handle without blocking on a startup that never came. Quit has to precede the join, because
  // the thread ends only when Run returns.
  void TearDown() override {
    if (handle_.valid() && handle_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      handle_.get()->Quit();
    }
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(runResult_.ok());
    EXPECT_TRUE(shutdownCalled_);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    return c;
  }

  // POST /api/call with the token header.
  httplib::Result call(const json& body, httplib::Headers extra = {}) {
    auto c = client();
    // Headers is a multimap, so emplace adds the token next to whatever the caller passed and
    // replaces nothing. Tests that need a missing or wrong token therefore can't use this helper.
    extra.emplace("X-Bridge-Token", token_);
    return c.Post("/api/call", extra, body.dump(), "application/json");
  }

  core::Bindings bindings_;
  EmbeddedFS fs_;
  std::promise<std::shared_ptr<core::ShellHandle>> handleReady_;
  std::shared_future<std::shared_ptr<core::ShellHandle>> handle_;
  std::ostringstream announce_;
  std::thread runner_;
  Status runResult_;
  std::atomic<bool> shutdownCalled_{false};
  std::atomic<int> calls_{0};
  int port_ = 0;
  std::string token_;
};

TEST_F(HeadlessBridge, CallRoundTripAndErrorText) {
  // The JSON library turns a braced list into an object only if each element is a pair starting
  // with a string. The outer list becomes an object, while the four mixed values under "args"
  // become an array.
  auto r = call({{"method", "Echo"}, {"args", {"a", 1, true, json::object({{"k", "ü"}})}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"result", {"a", 1, true, {{"k", "ü"}}}}}));

  // An error from a binding still travels with status 200, under "error" instead of "result". The
  // quotes in the text check that it is escaped on the way out.
  r = call({{"method", "Fail"}, {"args", json::array()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"error", "key_limit_exceeded:abc \"quoted\""}}));

  r = call({{"method", "NoSuchMethod"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body).at("error"), "unknown method \"NoSuchMethod\"");
}

TEST_F(HeadlessBridge, MalformedCallsAreRejected) {
  // In order: no JSON at all, not an object, no method, a method that is not a string, and args
  // that are not an array. The valid token gets each request past the access check, so the 400
  // comes from the body.
  struct {
    const char* body;
  } cases[] = {{"not json"}, {"[1,2]"}, {"{\"args\":[]}"}, {"{\"method\":5}"}, {"{\"method\":\"Echo\",\"args\":7}"}};
  for (const auto& tc : cases) {
    auto c = client();
    auto r = c.Post("/api/call", {{"X-Bridge-Token", token_}}, tc.body, "application/json");
    ASSERT_TRUE(r) << tc.body;
    EXPECT_EQ(r->status, 400) << tc.body;
    EXPECT_TRUE(json::parse(r->body).contains("error")) << tc.body;
  }
}

TEST_F(HeadlessBridge, EventsArriveOverServerSentEvents) {
  std::promise<std::string> got;
  // Holds back the Emit call until the stream has greeted the reader; an event sent earlier could
  // find no listener.
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    std::string buf;
    bool done = false;
    c.Get("/api/events?token=" + token_, [&](const char* data, size_t len) {
      // A chunk may end in the middle of an event, so the text is collected and searched again on
      // each arrival.
      buf.append(data, len);
      if (buf.find(": connected\n\n") != std::string::npos) connected = true;
      auto at = buf.find("data: ");
      if (at != std::string::npos) {
        auto end = buf.find("\n\n", at);
        // An event is complete only at its blank line. Returning false then makes the client drop
        // the otherwise endless stream, which lets the thread finish.
        if (end != std::string::npos && !done) {
          done = true;
          got.set_value(buf.substr(at + 6, end - at - 6));
          return false;
        }
      }
      return true;
    });
    // Fulfils the promise even if the stream ends without an event, so the waiting test is
    // released.
    if (!done) got.set_value("");
  });
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);
  auto r = call({{"method", "Emit"}, {"args", {"update_progress", {"download", 42.5}}}});
  ASSERT_TRUE(r);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(json::parse(f.get()), (json{{"name", "update_progress"}, {"data", {"download", 42.5}}}));
  reader.join();
}

TEST_F(HeadlessBridge, ServesTheUIWithoutTokenOrCookie) {
  auto c = client();
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<!doctype html><p>ui</p>");
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  EXPECT_FALSE(r->has_header("Set-Cookie"));

  // The announced address carries the token in its query, so this is the page load a user would
  // make.
  r = c.Get("/?token=" + token_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Set-Cookie")) << "the token must never travel in a cookie";

  r = c.Get("/assets/app.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "console.log(1)");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  r = c.Get("/assets/missing.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(HeadlessBridge, RefusesWithoutTokenForeignHostOrOrigin) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // As long as the real token, so length alone can't cause the refusal; the "short token" case
  // covers length with a correct 63-character prefix.
  const std::string wrong(64, '0');
  struct {
    const char* name;
    std::string path;
    httplib::Headers headers;
  } cases[] = {
      {"no token", "/api/call", {}},
      {"wrong token", "/api/call", {{"X-Bridge-Token", wrong}}},
      {"short token", "/api/call", {{"X-Bridge-Token", token_.substr(0, 63)}}},
      {"token in the query", "/api/call?token=" + token_, {}},
      {"token in a cookie", "/api/call", {{"Cookie", "tavrio_bridge_token=" + token_}}},
      {"foreign host", "/api/call", {{"X-Bridge-Token", token_}, {"Host", "evil.example:" + std::to_string(port_)}}},
      {"other port", "/api/call", {{"X-Bridge-Token", token_}, {"Host", "127.0.0.1:1"}}},
      {"foreign origin", "/api/call", {{"X-Bridge-Token", token_}, {"Origin", "http://evil.example"}}},
      {"https origin", "/api/call", {{"X-Bridge-Token", token_}, {"Origin", "https://" + host}}},
      {"null origin", "/api/call", {{"X-Bridge-Token", token_}, {"Origin", "null"}}},
  };
  const json body = {{"method", "Count"}, {"args", json::array()}};
  for (const auto& tc : cases) {
    auto c = client();
    auto r = c.Post(tc.path, tc.headers, body.dump(), "application/json");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 403) << tc.name;
    EXPECT_FALSE(r->has_header("Set-Cookie")) << tc.name;
  }
  // The status alone would not show this: a server could run the method and still answer 403.
  EXPECT_EQ(calls_, 0) << "a refused request ran the method";

  // The event stream needs the token; the UI from another host is refused.
  auto c = client();
  auto r = c.Get("/api/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = c.Get("/", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  // Accepted forms: localhost Host and a same-address Origin.
  r = call(body, {{"Host", "localhost:" + std::to_string(port_)}, {"Origin", "http://localhost:" + std::to_string(port_)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = call(body, {{"Origin", "http://" + host}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Both accepted calls were counted, which shows that the zero above came from the refusals and
  // not from a broken counter.
  EXPECT_EQ(calls_, 2);
}

TEST(HeadlessListen, ParsesLoopbackOnly) {
  struct {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"", true, "127.0.0.1", 0},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:9", true, "127.0.0.1", 9},
      {"127.0.0.1", true, "127.0.0.1", 0},
      {"8081", true, "127.0.0.1", 8081},
      {"[::1]:7000", true, "::1", 7000},
      {"0.0.0.0:8080", false, "", 0},
      {"192.168.1.5:80", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.0.0.1:99999", false, "", 0},
      {"127.0.0.1:x", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const auto& tc : cases) {
    auto r = ParseListenAddress(tc.in);
    EXPECT_EQ(r.ok(), tc.ok) << tc.in;
    if (r.ok() && tc.ok) {
      EXPECT_EQ(r->first, tc.host) << tc.in;
      EXPECT_EQ(r->second, tc.port) << tc.in;
    }
  }
}

}  // namespace
}  // namespace tavrio::shell
