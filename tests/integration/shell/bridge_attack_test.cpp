// The real `tavrio --headless` under the attacks a local user or a web page
// can make on its bridge: requests without the token or with it in the wrong
// place, other hosts and origins, a document nested deep enough to overflow a
// recursive reader, bodies over the cap (declared or chunked), clients that
// trickle their request byte by byte, and hundreds of open event streams.
// After every attack the bridge must still answer a normal call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_home.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using tavrio::testing::WaitUntil;

// A running `tavrio --headless` in a private home, its output collected.
class headless {
 public:
  headless(const fs::path& home, bool announce = true) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> env = tavrio::testing::PrivateHomeEnv(home);
    env.insert(env.end(), {"TMPDIR=" + (home / "tmp").string(),
                           // Remote content goes to a closed loopback port: nothing leaves the machine.
                           "TAVRIO_MIRROR_BASES=http://127.0.0.1:9", "PATH=/usr/bin:/bin"});
    std::vector<std::string> argv = {TAVRIO_BIN, "--headless", "--listen", "127.0.0.1:0"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    if (!announce || pid_ < 0) return;
    std::smatch m;
    const std::regex line(R"(bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)");
    WaitUntil(
        [&] {
          std::string o = output();
          if (!std::regex_search(o, m, line)) return false;
          port = std::stoi(m[1]);
          token = m[2];
          return true;
        },
        30s);
  }
  ~headless() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (exitCode(10s) < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return output_;
  }
  // Exit status, or -1 while still running after `limit`.
  int exitCode(std::chrono::milliseconds limit) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The peak resident memory of the process so far, in KiB.
  long peakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string l;
    while (std::getline(in, l)) {
      if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
    }
    return -1;
  }

  int port = 0;
  std::string token;

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

// A TCP connection to the bridge, for requests an HTTP client would not make.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True once the peer has closed `fd` (or reset it); reads and drops data.
bool closedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class BridgeAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrio-attack-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    for (const char* sub : {"run", "home", "data", "config", "state", "cache", "tmp"}) {
      fs::create_directories(home_ / sub);
      fs::permissions(home_ / sub, fs::perms::owner_all);
    }
    app_ = std::make_unique<headless>(home_);
    ASSERT_GT(app_->port, 0) << "no bridge line; output:\n" << app_->output();
    host_ = "127.0.0.1:" + std::to_string(app_->port);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(home_);
  }

  httplib::Client client(int readSeconds = 10) {
    httplib::Client c("127.0.0.1", app_->port);
    c.set_read_timeout(readSeconds, 0);
    c.set_connection_timeout(10, 0);
    return c;
  }

  // A normal call with the token, as the page makes it.
  httplib::Result call(const std::string& method, const json& args = json::array()) {
    auto c = client();
    return c.Post("/api/call", {{"X-Bridge-Token", app_->token}},
                  json{{"method", method}, {"args", args}}.dump(), "application/json");
  }

  // The bridge answers a normal call with the application's version.
  ::testing::AssertionResult answers() {
    auto r = call("GetAppVersion");
    if (!r) return ::testing::AssertionFailure() << "no answer: " << httplib::to_string(r.error());
    if (r->status != 200 || r->body != R"({"result":"1.0.0.7"})") {
      return ::testing::AssertionFailure() << r->status << " " << r->body;
    }
    return ::testing::AssertionSuccess();
  }

  fs::path home_;
  std::unique_ptr<headless> app_;
  std::string host_;
};

// What came back: the status (0 when the connection closed without an
// answer) and the body.
struct outcome {
  int status = 0;
  std::string body;
  bool setCookie = false;
};

outcome of(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body, r->has_header("Set-Cookie")};
}

// Sends raw bytes and reads the answer's status line (0: closed without one).
outcome rawExchange(int port, const std::string& request) {
  int fd = dial(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  std::string got;
  WaitUntil(
      [&] {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN) || got.find("\r\n\r\n") != std::string::npos;
      },
      10s);
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return {};
  return {std::stoi(got.substr(9, 3)), got.substr(got.find("\r\n\r\n") + 4),
          got.find("Set-Cookie") != std::string::npos};
}

TEST_F(BridgeAttack, RefusedOrSurvived) {
  const std::string tok = app_->token;
  const std::string port = std::to_string(app_->port);
  const std::string callBody = json{{"method", "GetSystemInfo"}, {"args", json::array()}}.dump();
  const std::string deep =
      "{\"method\":\"LogUI\",\"args\":[" + std::string(200000, '[') + std::string(200000, ']') + "]}";

  struct attack {
    const char* name;
    std::function<outcome(httplib::Client&)> send;
    int status;  // expected answer; 0: the connection is closed without one
  };
  const attack attacks[] = {
      {"no token", [&](httplib::Client& c) { return of(c.Post("/api/call", callBody, "application/json")); },
       403},
      {"token in the query of a call",
       [&](httplib::Client& c) { return of(c.Post("/api/call?token=" + tok, callBody, "application/json")); },
       403},
      {"token in a cookie only",
       [&](httplib::Client& c) {
         return of(
             c.Post("/api/call", {{"Cookie", "tavrio_bridge_token=" + tok}}, callBody, "application/json"));
       },
       403},
      {"foreign Host",
       [&](httplib::Client& c) {
         return of(c.Post("/api/call", {{"X-Bridge-Token", tok}, {"Host", "evil.example:" + port}}, callBody,
                          "application/json"));
       },
       403},
      {"foreign Origin",
       [&](httplib::Client& c) {
         return of(c.Post("/api/call", {{"X-Bridge-Token", tok}, {"Origin", "http://127.0.0.1:1"}}, callBody,
                          "application/json"));
       },
       403},
      {"event stream without token", [&](httplib::Client& c) { return of(c.Get("/api/events")); }, 403},
      {"UI page from a foreign Host",
       [&](httplib::Client& c) {
         return of(c.Get("/", {{"Host", "evil.example:" + port}}));
       },
       403},
      {"200,000 nested arrays",
       [&](httplib::Client& c) {
         return of(c.Post("/api/call", {{"X-Bridge-Token", tok}}, deep, "application/json"));
       },
       400},
      {"declared body over 1 MiB",
       [&](httplib::Client&) {
         // Refused from the header alone, before any of the body is sent.
         return rawExchange(
             app_->port, "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Bridge-Token: " + tok +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
       },
       413},
      {"chunked body over 1 MiB",
       [&](httplib::Client& c) {
         // 32 MiB of digits in 64 KiB chunks, with no declared length.
         auto sent = std::make_shared<size_t>(0);
         return of(c.Post(
             "/api/call", {{"X-Bridge-Token", tok}},
             [sent](size_t, httplib::DataSink& sink) {
               static const std::string chunk(64 * 1024, '7');
               if (*sent >= (32u << 20)) {
                 sink.done();
                 return true;
               }
               *sent += chunk.size();
               return sink.write(chunk.data(), chunk.size());
             },
             "application/json"));
       },
       0},
  };
  const long peakBefore = app_->peakKiB();
  for (const auto& a : attacks) {
    auto c = client();
    outcome got = a.send(c);
    EXPECT_EQ(got.status, a.status) << a.name << ": " << got.body;
    EXPECT_FALSE(got.setCookie) << a.name;
    EXPECT_TRUE(answers()) << "after: " << a.name;
  }
  // Neither the deep document nor the 32 MiB chunked body was held in memory.
  EXPECT_LT(app_->peakKiB() - peakBefore, 16 * 1024) << "peak memory grew by more than 16 MiB";
}

TEST_F(BridgeAttack, StaticFilesNeedNoTokenAndCarryThePolicy) {
  auto c = client();
  for (const char* path : {"/", "/index.html"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find("<div id=\"app\">"), std::string::npos) << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'")
        << path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty()) << path;
  }
  // The event stream takes the token in its query.
  std::atomic<bool> connected{false};
  httplib::Client sc("127.0.0.1", app_->port);
  sc.set_read_timeout(5, 0);
  auto r = sc.Get("/api/events?token=" + app_->token, [&](const char* d, size_t n) {
    connected = std::string(d, n).find(": connected") != std::string::npos;
    return !connected;
  });
  EXPECT_TRUE(connected);
}

TEST_F(BridgeAttack, AnswersWhileSlowClientsAndManyEventStreamsAreConnected) {
  // 200 event streams, each past its greeting.
  std::vector<int> streams;
  const std::string get = "GET /api/events?token=" + app_->token + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = dial(app_->port);
    ASSERT_GE(fd, 0) << "stream " << i;
    ASSERT_TRUE(sendAll(fd, get));
    streams.push_back(fd);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    std::string got;
    ASSERT_TRUE(WaitUntil(
        [&] {
          char buf[512];
          ssize_t n = recv(streams[i], buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.find(": connected") != std::string::npos;
        },
        30s))
        << "stream " << i << " got: " << got;
    EXPECT_NE(got.find("200 OK"), std::string::npos) << "stream " << i;
  }

  // 16 clients trickle a request line, a byte at a time, without the token.
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    int fd = dial(app_->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "P"));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string rest =
        "OST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\nX-Padding: " + std::string(4000, 'a');
    for (size_t i = 0; i < rest.size() && !stop; ++i) {
      for (int fd : slow) send(fd, &rest[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });

  // With all of them connected, normal calls are answered.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers()) << "call " << i;
  int slowOpen = 0;
  for (int fd : slow) slowOpen += closedByPeer(fd) ? 0 : 1;
  EXPECT_EQ(slowOpen, 16) << "the calls did not run while the slow clients were connected";
  int streamsOpen = 0;
  for (int fd : streams) streamsOpen += closedByPeer(fd) ? 0 : 1;
  EXPECT_EQ(streamsOpen, 200);

  // The trickling clients never finish their request: each is cut off.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int fd : slow) {
          if (!closedByPeer(fd)) return false;
        }
        return true;
      },
      60s))
      << "slow clients were never disconnected";
  stop = true;
  trickle.join();
  EXPECT_TRUE(answers());
  for (int fd : slow) close(fd);
  for (int fd : streams) close(fd);
}

TEST_F(BridgeAttack, UILogLinesCannotForgeLines) {
  auto r = call("LogUI", {"clicked\n2026/01/01 00:00:00 [app] FORGED LINE\r\x1b[2K"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = call("LogUI", {std::string(100000, 'x')});
  ASSERT_TRUE(r);
  std::string out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = app_->output();
        return out.find("bytes cut]") != std::string::npos;
      },
      10s))
      << out;
  EXPECT_NE(out.find("[ui] clicked\\n2026/01/01 00:00:00 [app] FORGED LINE\\r\\x1b[2K\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n2026/01/01 00:00:00 [app] FORGED"), std::string::npos) << out;
  EXPECT_NE(out.find("[ui] " + std::string(4096, 'x') + " ...[95904 bytes cut]\n"), std::string::npos);
}

TEST_F(BridgeAttack, ASecondHeadlessStartOnTheSameProfileHandsOver) {
  headless second(home_, false);
  EXPECT_EQ(second.exitCode(30s), 0) << second.output();
  EXPECT_NE(second.output().find("another instance is running"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("bridge: "), std::string::npos) << second.output();
  EXPECT_TRUE(answers());
}

}  // namespace
