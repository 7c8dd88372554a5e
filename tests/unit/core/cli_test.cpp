#include "core/entry/cli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "support/log_capture.h"
#include "core/entry/native_strings.h"
#include "http/client.h"
#include "http/transport.h"

extern char** environ;

namespace tavrio::core {
namespace {

using namespace std::chrono_literals;

using captureLog = testing::LogCapture;

class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(logs);
    savedTransport = http::DefaultTransport();
  }
  void TearDown() override {
    log::Reset();
    SetProcessArgs({});
    http::SetDefaultTransport(savedTransport);
  }
  std::shared_ptr<captureLog> logs = std::make_shared<captureLog>();
  http::Transport savedTransport;
};

pid_t spawnSleep(const char* seconds) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", seconds, nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST(ExtractProxyArgTest, FirstFormWins) {
  struct c {
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& tc : std::vector<c>{
           {{}, ""},
           {{"--proxy=http://127.0.0.1:3128"}, "http://127.0.0.1:3128"},
           {{"--proxy", "http://h:1"}, "http://h:1"},
           {{"--proxy="}, ""},
           {{"--proxy"}, ""},
           {{"--proxy", "http://first:1", "--proxy=http://second:2"}, "http://first:1"},
           {{"--proxy=http://first:1", "--proxy", "http://second:2"}, "http://first:1"},
           {{"--PROXY=http://x:1", "-proxy", "http://y:2"}, ""},
       }) {
    EXPECT_EQ(extractProxyArg(tc.args), tc.want);
  }
}

TEST_F(CLITest, HandleCLIRunsUninstallerOnlyWithUninstallSwitch) {
  struct c {
    std::vector<std::string> args;
    bool ran, silent;
  };
  for (const auto& tc : std::vector<c>{{{"--silent", "--uninstall"}, true, true},
                                       {{"--uninstall"}, true, false},
                                       {{"--silent"}, false, false},
                                       {{"--Uninstall", "uninstall"}, false, false}}) {
    bool ran = false, silent = false;
    std::string product;
    SetUninstaller([&](const std::string& p, bool s) {
      ran = true;
      silent = s;
      product = p;
    });
    SetProcessArgs(tc.args);
    EXPECT_EQ(handleCLI("tavrio"), tc.ran);
    EXPECT_EQ(ran, tc.ran);
    EXPECT_EQ(silent, tc.silent);
    if (tc.ran) {
      EXPECT_EQ(product, "tavrio");
    }
  }
}

TEST_F(CLITest, WaitPidWaitsForTheProcessToEndWithoutLogging) {
  pid_t pid = spawnSleep("3");
  ASSERT_GT(pid, 0);
  SetProcessArgs({"--headless", "--wait-pid", std::to_string(pid)});
  auto start = std::chrono::steady_clock::now();
  waitForParentExit();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(logs->get(), "");
  ::waitpid(pid, nullptr, 0);
}

TEST_F(CLITest, WaitPidTimesOutWithOneLine) {
  pid_t pid = spawnSleep("30");
  ASSERT_GT(pid, 0);
  SetProcessArgs({"--wait-pid", std::to_string(pid)});
  waitForParentExit(300ms);
  EXPECT_NE(logs->get().find("[startup] timed out waiting for pid " + std::to_string(pid) + " to exit\n"),
            std::string::npos)
      << logs->get();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(CLITest, WaitPidIgnoresUnusableValuesSilently) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--wait-pid"}, {"--wait-pid", "abc"}, {"--wait-pid", "12x"}, {"--wait-pid", "-5"},
           {"--wait-pid", "2147483647"}}) {
    SetProcessArgs(args);
    auto start = std::chrono::steady_clock::now();
    waitForParentExit(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_EQ(logs->get(), "");
}

TEST_F(CLITest, DevProxyChangesDefaultTransportAndRedactsPassword) {
  SetProcessArgs({"--proxy=http://user:s3cret@127.0.0.1:3128"});
  applyDevProxy();
  auto t = http::DefaultTransport();
  EXPECT_EQ(t.proxy, "http://user:s3cret@127.0.0.1:3128");
  EXPECT_TRUE(t.http1Only);
  std::string line = logs->get();
  EXPECT_NE(line.find("[dev-proxy]"), std::string::npos);
  EXPECT_NE(line.find("http://user:xxxxx@127.0.0.1:3128"), std::string::npos) << line;
  EXPECT_NE(line.find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(CLITest, EmptyProxyValueMeansNoProxy) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--proxy="}, {"--proxy"}}) {
    SetProcessArgs(args);
    applyDevProxy();
    EXPECT_EQ(http::DefaultTransport().proxy, "");
  }
  EXPECT_EQ(logs->get(), "");
}

// A one-shot HTTP proxy on loopback that records the request line it gets.
TEST_F(CLITest, DefaultClientTrafficGoesThroughTheProxy) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(lfd, 1);
  std::string requestHead;
  std::thread proxy([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) requestHead.assign(buf, static_cast<size_t>(n));
    const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    (void)::send(c, reply, strlen(reply), 0);
    ::close(c);
  });
  SetProcessArgs({"--proxy", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  applyDevProxy();
  http::Request req;
  req.url = "http://backend.invalid/client-api/v1/ping";
  auto r = http::Client().Do(Context::WithTimeout(Context::Background(), 5s), req);
  proxy.join();
  ::close(lfd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "proxied");
  EXPECT_EQ(requestHead.rfind("GET http://backend.invalid/client-api/v1/ping HTTP/1.1\r\n", 0), 0u) << requestHead;
}

struct exitCase {
  std::string args;
  std::string quoted;
};

TEST(DevProxyProcessTest, InvalidAddressEndsTheProcessWithStatusOne) {
  for (const auto& tc : std::vector<exitCase>{{"--proxy 127.0.0.1:8080", "\"127.0.0.1:8080\""},
                                              {"--proxy=localhost:3128", "\"localhost:3128\""},
                                              {"--proxy=http://", "\"http://\""}}) {
    std::string cmd = std::string(TAVRIO_BIN) + " " + tc.args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(WEXITSTATUS(status), 1) << cmd;
    EXPECT_NE(out.find("[dev-proxy] invalid --proxy url: " + tc.quoted), std::string::npos) << out;
  }
}

TEST(NativeStringsTest, ProductsWithoutARowGetTheDefaultRow) {
  const auto& t = NativeStringsFor("tavrio");
  EXPECT_EQ(t.TrayShow, "Открыть");
  EXPECT_EQ(t.TrayQuit, "Выйти");
  EXPECT_EQ(t.UninstallPrompt, "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены.");
  EXPECT_EQ(NativeStringsFor("unknown").TrayShow, "Открыть");
  EXPECT_EQ(NativeStringsFor("kavund").TrayShow, "Aç");
  EXPECT_EQ(NativeStringsFor("kavund").TrayQuit, "Çıkış");
}

}  // namespace
}  // namespace tavrio::core
