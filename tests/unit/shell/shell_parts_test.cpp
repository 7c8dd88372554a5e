// The window shells' shared parts: embedded-file lookup, the bridge's
// request guard, the page message protocol and the single-instance hand-over.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/common/assets.h"
#include "shell/common/dispatch.h"
#include "shell/gtk/page_protocol.h"
#include "shell/common/single_instance.h"
#include "platform/paths.h"
#include "shell/headless/connection_deadlines.h"
#include "shell/headless/event_hub.h"
#include "shell/headless/request_guard.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

// The file outside frontend/dist is there so that a path climbing out of the UI tree would have
// something to find.
TEST(Assets, LookupMapsURLPathsOntoTheUITree) {
  EmbeddedFS fs({{"frontend/dist/index.html", "INDEX"},
                 {"frontend/dist/assets/app.js", "JS"},
                 {"frontend/dist/assets/logo.svg", "SVG"},
                 {"secret.txt", "SECRET"}});
  struct {
    const char* path;
    const char* body;  // nullptr: not served
    const char* type;
  } cases[] = {
      {"/", "INDEX", "text/html; charset=utf-8"},
      {"/index.html", "INDEX", "text/html; charset=utf-8"},
      {"/assets/app.js", "JS", "text/javascript; charset=utf-8"},
      {"/assets/app.js?v=1#x", "JS", "text/javascript; charset=utf-8"},
      {"/assets/logo.svg", "SVG", "image/svg+xml"},
      {"/dashboard", "INDEX", "text/html; charset=utf-8"},  // the page's own route
      {"/profile/settings", "INDEX", "text/html; charset=utf-8"},
      {"/assets/missing.js", nullptr, ""},
      {"/../secret.txt", nullptr, ""},
      {"/assets/../index.html", nullptr, ""},
      {"/./index.html", nullptr, ""},
      {"/..", nullptr, ""},
      {"/assets\\app.js", nullptr, ""},
  };
  for (const auto& tc : cases) {
    auto a = LookupAsset(fs, tc.path);
    // These rows must find nothing at all: falling back to the index page, as "/dashboard" does,
    // would count as a failure here.
    if (!tc.body) {
      EXPECT_FALSE(a.has_value()) << tc.path;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << tc.path;
    EXPECT_EQ(a->body, tc.body) << tc.path;
    EXPECT_EQ(a->contentType, tc.type) << tc.path;
  }
  // The index fallback needs an index file, so an empty file set has no answer even for "/".
  EXPECT_FALSE(LookupAsset(EmbeddedFS(), "/").has_value());
  // The extension is matched without regard to case, and a dot in a folder name does not count as
  // one: "a.b/noext" gets the generic type.
  EXPECT_EQ(ContentTypeFor("a/B.PNG"), "image/png");
  EXPECT_EQ(ContentTypeFor("a.b/noext"), "application/octet-stream");
}

// Both kinds of failure must come back as an error in the Result. An exception that left Dispatch
// would end this test instead of reaching the comparison.
TEST(Dispatch, UnknownMethodsAndThrowingMethodsBecomeErrors) {
  core::Bindings b;
  b["Ok"] = [](const json& a) -> Result<json> { return json(a.size()); };
  b["Throws"] = [](const json&) -> Result<json> { throw std::runtime_error("boom"); };
  EXPECT_EQ(*Dispatch(b, "Ok", json::array({1, 2})), 2);
  EXPECT_EQ(Dispatch(b, "Nope", json::array()).error().Text(), "unknown method \"Nope\"");
  EXPECT_EQ(Dispatch(b, "Throws", json::array()).error().Text(), "Throws: boom");
}

TEST(RequestGuard, Verdicts) {
  // The token is 64 equal letters, so tok.substr(1) in the table is a 63-letter beginning of it,
  // which must not pass as the whole.
  const std::string tok(64, 'a');
  RequestGuard g(tok, "127.0.0.1", 8080);
  // An IPv6 listener is given without brackets here, while the Host and Origin values it accepts
  // carry them: "[::1]:8080".
  RequestGuard g6(tok, "::1", 8080);
  using V = RequestGuard::Verdict;
  using T = RequestGuard::TokenIn;
  const std::nullopt_t none = std::nullopt;
  struct {
    const char* name;
    const RequestGuard& guard;
    // The four values are, in order, the Host, the Origin, the header token and the query token;
    // none means the request did not carry it.
    bridgeRequest req;
    // Says where a token is looked for. A query token counts only with HeaderOrQuery, where it is
    // accepted even beside a wrong header token; None skips the token but still checks host and
    // origin.
    T where;
    V want;
  } cases[] = {
      {"header token", g, {"127.0.0.1:8080", none, tok, none}, T::Header, V::Allow},
      {"query token for a call", g, {"127.0.0.1:8080", none, none, tok}, T::Header, V::BadToken},
      {"query token for the stream", g, {"127.0.0.1:8080", none, none, tok}, T::HeaderOrQuery, V::Allow},
      {"static file without token", g, {"127.0.0.1:8080", none, none, none}, T::None, V::Allow},
      {"static file, foreign host", g, {"attacker.example:8080", none, none, none}, T::None, V::BadHost},
      {"static file, foreign origin", g, {"127.0.0.1:8080", "http://attacker.example", none, none}, T::None,
       V::BadOrigin},
      {"localhost any case", g, {"LocalHost:8080", "http://localhost:8080", tok, none}, T::Header, V::Allow},
      {"wrong header, right query", g, {"127.0.0.1:8080", none, "x", tok}, T::HeaderOrQuery, V::Allow},
      {"ipv6 host", g6, {"[::1]:8080", "http://[::1]:8080", tok, none}, T::Header, V::Allow},
      {"no token", g, {"127.0.0.1:8080", none, none, none}, T::Header, V::BadToken},
      {"empty token", g, {"127.0.0.1:8080", none, "", none}, T::Header, V::BadToken},
      {"prefix of token", g, {"127.0.0.1:8080", none, tok.substr(1), none}, T::Header, V::BadToken},
      {"missing host", g, {none, none, tok, none}, T::Header, V::BadHost},
      {"host without port", g, {"127.0.0.1", none, tok, none}, T::Header, V::BadHost},
      {"rebinding name", g, {"attacker.example:8080", none, tok, none}, T::Header, V::BadHost},
      {"other loopback", g, {"127.0.0.2:8080", none, tok, none}, T::Header, V::BadHost},
      {"foreign origin", g, {"127.0.0.1:8080", "http://attacker.example", tok, none}, T::Header, V::BadOrigin},
      {"origin other port", g, {"127.0.0.1:8080", "http://127.0.0.1:8081", tok, none}, T::Header, V::BadOrigin},
      {"origin with path", g, {"127.0.0.1:8080", "http://127.0.0.1:8080/", tok, none}, T::Header, V::BadOrigin},
  };
  // Each refused row breaks a single thing, so the table does not fix which verdict wins when
  // several apply. Origins compare as whole strings apart from case: a trailing slash or another
  // port is enough to refuse.
  for (const auto& tc : cases) EXPECT_EQ(tc.guard.Check(tc.req, tc.where), tc.want) << tc.name;
}

// Takes one subscription through parking, waking, overflow, ping and close. The counters carry
// over from step to step, so an added Publish or TakeOrPark shifts the numbers expected further
// down.
TEST(EventHub, StreamsParkUntilWokenAndNeverGrowWithoutLimit) {
  EventHub hub;
  int wakes = 0, parks = 0;
  auto sub = hub.Subscribe(2, [&] { ++wakes; });
  // The limit is passed with each Subscribe call, and a refused subscription is a null pointer.
  ASSERT_TRUE(sub);
  auto second = hub.Subscribe(2, [] {});
  ASSERT_TRUE(second);
  EXPECT_EQ(hub.Subscribe(2, [] {}), nullptr) << "over the stream limit";

  using Took = EventHub::Subscription::Took;
  std::string out;
  // With nothing queued, the call runs the park callback and reports Parked; the next event then
  // uses the wake callback given to Subscribe.
  EXPECT_EQ(sub->TakeOrPark(out, [&] { ++parks; }), Took::Parked);
  EXPECT_EQ(parks, 1);
  hub.Publish(R"({"name":"a"})");
  hub.Publish(R"({"name":"b"})");
  // The first Publish wakes the parked stream, which ends the parking; the second only adds to the
  // queue.
  EXPECT_EQ(wakes, 1) << "one wake per park";
  EXPECT_EQ(sub->TakeOrPark(out, [&] { ++parks; }), Took::Some);
  EXPECT_EQ(out, "data: {\"name\":\"a\"}\n\ndata: {\"name\":\"b\"}\n\n");

  // A reader that stopped: only the newest maxQueued frames are kept.
  for (size_t i = 0; i < EventHub::maxQueued + 10; ++i) hub.Publish(std::to_string(i));
  // Emptied so that the checks below see the frames of this take alone.
  out.clear();
  EXPECT_EQ(sub->TakeOrPark(out, [] {}), Took::Some);
  // The loop publishes 0 to maxQueued + 9, so the ten oldest, 0 to 9, are dropped and 10 comes
  // first.
  EXPECT_EQ(out.rfind("data: 10\n\n", 0), 0u);
  // Each frame ends in two line breaks, so twice maxQueued breaks means exactly maxQueued frames.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(2 * EventHub::maxQueued));

  // Pings reach only idle streams; closing wakes parked ones, which then end.
  hub.Publish("x");
  // This take empties the queue, which the stream needs before it can park again and count as idle
  // for the ping.
  EXPECT_EQ(sub->TakeOrPark(out, [] {}), Took::Some);
  EXPECT_EQ(sub->TakeOrPark(out, [&] { ++parks; }), Took::Parked);
  hub.Ping();
  // The overflow loop and the publish of "x" found the stream not parked, so the ping causes just
  // the second wake.
  EXPECT_EQ(wakes, 2);
  out.clear();
  EXPECT_EQ(sub->TakeOrPark(out, [] {}), Took::Some);
  EXPECT_EQ(out, ": ping\n\n");
  EXPECT_EQ(sub->TakeOrPark(out, [&] { ++parks; }), Took::Parked);
  hub.Close();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(sub->TakeOrPark(out, [] {}), Took::Closed);
  // Only two subscriptions exist, below the limit of 5 given here, so the refusal can come only
  // from the hub being closed.
  EXPECT_EQ(hub.Subscribe(5, [] {}), nullptr) << "closed hub";
  hub.Unsubscribe(sub);
  hub.Unsubscribe(second);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

// Times are passed in as arguments, so the test moves through 19 seconds without sleeping.
TEST(ConnectionDeadlines, CutsOnlyRequestsPastTheirDeadline) {
  using clock = ConnectionDeadlines::clock;
  ConnectionDeadlines d(std::chrono::seconds(10));
  // In each pair, end 0 is the one handed to the deadlines and end 1 plays the remote side.
  int trickling[2], answering[2], renewed[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, trickling), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, answering), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, renewed), 0);
  const auto t0 = clock::now();
  auto* a = d.Opened(trickling[0], t0);
  auto* b = d.Opened(answering[0], t0);
  auto* c = d.Opened(renewed[0], t0);
  d.Busy(b);                                   // its whole request arrived
  d.Idle(c, t0 + std::chrono::seconds(8));    // answered; its next request started at 8 s
  // At 9 s nothing is due: the first deadline is at 10 s, the renewed one at 8 + 10 = 18 s, and
  // the busy connection has none.
  EXPECT_EQ(d.Sweep(t0 + std::chrono::seconds(9)), 0u);
  EXPECT_EQ(d.Sweep(t0 + std::chrono::seconds(11)), 1u);
  EXPECT_EQ(d.Sweep(t0 + std::chrono::seconds(12)), 0u) << "a cut connection is cut once";
  // The cut side sees the end of the stream; the others do not.
  char byte;
  // MSG_DONTWAIT keeps recv from blocking: 0 means the stream has ended, while -1 here means it is
  // open with nothing to read.
  EXPECT_EQ(recv(trickling[1], &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(recv(answering[1], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(recv(renewed[1], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(d.Sweep(t0 + std::chrono::seconds(19)), 1u) << "the renewed deadline passes at 18 s";
  // Entries are given back before their sockets close, so none still refers to a descriptor number
  // that the system may hand out again.
  for (auto* e : {a, b, c}) d.Closed(e);
  for (int* p : {trickling, answering, renewed}) close(p[0]), close(p[1]);
}

TEST(PageProtocol, ParsesCallsAndWindowOperations) {
  auto m = ParsePageMessage(R"({"kind":"call","id":17,"method":"GetAWGStatus","args":["x",1]})");
  // The parser returns a variant, so its kind is asserted first; std::get throws when another
  // alternative is held.
  ASSERT_TRUE(std::holds_alternative<pageCall>(m));
  EXPECT_EQ(std::get<pageCall>(m).id, 17);
  EXPECT_EQ(std::get<pageCall>(m).method, "GetAWGStatus");
  EXPECT_EQ(std::get<pageCall>(m).args, json::array({"x", 1}));

  m = ParsePageMessage(R"({"kind":"call","id":2,"method":"X"})");
  ASSERT_TRUE(std::holds_alternative<pageCall>(m));
  // Missing args become an empty array, whereas args of the wrong type, such as {}, make the whole
  // message invalid.
  EXPECT_EQ(std::get<pageCall>(m).args, json::array());

  m = ParsePageMessage(R"({"kind":"window","op":"openURL","arg":"https://a.example/"})");
  ASSERT_TRUE(std::holds_alternative<pageWindowOp>(m));
  EXPECT_EQ(std::get<pageWindowOp>(m).op, "openURL");
  EXPECT_EQ(std::get<pageWindowOp>(m).arg, "https://a.example/");

  // A call needs an integer id: absent, "1" and 1.5 are all refused. The empty text shows that
  // unparsable input gives pageInvalid and does not throw.
  for (const char* bad : {"", "null", "[]", R"({"kind":"call","method":"X"})", R"({"kind":"call","id":"1","method":"X"})",
                          R"({"kind":"call","id":1.5,"method":"X"})", R"({"kind":"call","id":1,"method":"X","args":{}})",
                          R"({"kind":"window"})", R"({"kind":"other"})"}) {
    EXPECT_TRUE(std::holds_alternative<pageInvalid>(ParsePageMessage(bad))) << bad;
  }
}

TEST(PageProtocol, ScriptsEmbedValuesSafely) {
  EXPECT_EQ(ResolveScript(3, json{{"a", 1}}), R"(window.__tavrioNative.resolve(3,{"a":1});)");
  EXPECT_EQ(ResolveScript(4, nullptr), "window.__tavrioNative.resolve(4,null);");
  // Quotes, line breaks, U+2028 and non-ASCII cannot end the string early.
  EXPECT_EQ(RejectScript(5, "a\"b\n\u2028ё</script>"),
            R"(window.__tavrioNative.reject(5,"a\"b\n\u2028\u0451</script>");)");
  EXPECT_EQ(EventScript("update_progress", json::array({"download", 50})),
            R"(window.__tavrioNative.event("update_progress",["download",50]);)");
  // A value that is not an array is wrapped in one, so the page's event function receives an array
  // in both forms.
  EXPECT_EQ(EventScript("x", "single"), R"(window.__tavrioNative.event("x",["single"]);)");
}

TEST(PageProtocol, OnlyWebAddressesOpenInTheBrowser) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://t.me/tavrio", true},   {"HTTP://example.org/x?y=1", true}, {"http://a", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},     {"tg://resolve?domain=x", false},
      {"https://", false},             {"https:///path", false},           {"//example.org", false},
      {"https://a.example/ b", false}, {"", false},                        {"mailto:a@b.c", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsBrowsableURL(tc.url), tc.ok) << tc.url;
}

// Gives each test a folder of its own, so that locks and sockets from one test cannot be met by
// another.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X letters, so this must be a writable array; the
    // folder it makes has mode 0700.
    char tmpl[] = "/tmp/tavrio-si-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  std::string gotCwd;
  // The callback may run outside the test's thread, so it shares its results under mu. The mutex,
  // condition and results are declared before the instance and therefore outlive it.
  auto first = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {}, "/", [&](const auto& args, const auto& cwd) {
    std::lock_guard lk(mu);
    got.push_back(args);
    gotCwd = cwd;
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/p-desktop-single-instance.sock").c_str(), &st), 0);
  // The mask 0077 selects the permission bits of group and others, all of which must be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is private to the user";

  // A space and a non-ASCII letter inside one argument show that the list arrives with its
  // boundaries and bytes unchanged.
  auto second = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {"--x", "ü y"}, "/work/dir", nullptr);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::HandedOver);
  {
    std::unique_lock lk(mu);
    // The predicate also covers a message that arrived before the wait began; the five seconds
    // only bound a failing run.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], (std::vector<std::string>{"--x", "ü y"}));
    EXPECT_EQ(gotCwd, "/work/dir");
  }

  // Another identifier is independent.
  auto other = SingleInstance::Acquire(dir_, "q-desktop-single-instance", {}, "/", nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->role(), SingleInstance::Role::Primary);

  // Once the first ends, nothing of it is left and the next launch becomes
  // the primary one.
  first->reset();
  // Resetting the pointer destroys the first instance, and both files must already be gone when
  // that returns.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/p-desktop-single-instance.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/p-desktop-single-instance.lock"));
  auto third = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {}, "/", nullptr);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
}

// Runs `body` in a child process as the unprivileged user 65534 and returns
// its exit status. The test runs as root, so it can play the other user.
int asOtherUser(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    // _exit ends the child at once, without exit handlers or a second flush of output buffered by
    // the parent; otherwise the child could run test code of its own.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, so a crashed child cannot be mistaken for
  // status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns a connected descriptor that the caller must close, or -1 after closing its own.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so sun_path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SingleInstanceTest, NeverTalksToAnotherUser) {
  // Only root can switch a child to user 65534 and still act as the first user in the parent.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A shared folder, as a fixed name in /tmp would be.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);

  // Another user's process answers on our identifier first: a launch
  // refuses to hand it the command line.
  int ready[2], release[2];
  // The ready pipe reports that the squatter is listening; the release pipe tells it to finish.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t squatter = fork();
  if (squatter == 0) {
    close(ready[0]);
    // The child must drop its copy of the write end, or its later read on release would not see
    // the end of the pipe when the parent closes its own.
    close(release[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int lock = open((dir_ + "/s-desktop-single-instance.lock").c_str(), O_RDWR | O_CREAT, 0666);
    // The lock belongs to the open file, which stays open until this process exits, so the
    // identifier looks taken the whole time.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(91);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ + "/s-desktop-single-instance.sock").c_str(), sizeof addr.sun_path - 1);
    // Clearing the mask leaves the socket open to everyone, so the expected refusal does not rest
    // on its permissions.
    umask(0);
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 4) != 0) _exit(92);
    char b = 1;
    // Sent only after listen succeeded, so the launch under test is sure to find a listening
    // socket.
    if (write(ready[1], &b, 1) != 1) _exit(93);
    // Report how many bytes a victim sent (0 expected) once released.
    pollfd p{l, POLLIN, 0};
    size_t got = 0;
    // With no connection inside five seconds, got stays 0, which also counts as nothing received.
    if (poll(&p, 1, 5000) == 1) {
      int c = accept(l, nullptr, nullptr);
      char buf[256];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
    }
    // The parent writes nothing: closing its end makes this read return 0, and only a negative
    // result is an error.
    if (read(release[0], &b, 1) < 0) _exit(94);
    _exit(got == 0 ? 0 : 1);
  }
  // Without this copy of the write end, a squatter that dies early makes the read below return 0
  // and fail the check instead of blocking.
  close(ready[1]);
  close(release[0]);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  auto victim = SingleInstance::Acquire(dir_, "s-desktop-single-instance", {"--secret-arg"}, "/home/v", nullptr);
  // A failed Result is required, not another role: the launch neither hands over its arguments nor
  // becomes primary.
  ASSERT_FALSE(victim.ok());
  EXPECT_NE(victim.error().Text().find("belongs to another user"), std::string::npos) << victim.error().Text();
  close(release[1]);
  int status = 0;
  waitpid(squatter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's socket received bytes";

  // Our primary ignores another user's connection and still serves ours.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  auto first = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {}, "/", [&](const auto& args, const auto&) {
    std::lock_guard lk(mu);
    got.push_back(args);
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The socket is 0600: another user cannot even connect...
  const std::string sock = dir_ + "/p-desktop-single-instance.sock";
  // Status 0 means the connection was refused. A failed switch of user gives 90, so it cannot pass
  // for a refusal.
  EXPECT_EQ(asOtherUser([&] { return connectTo(sock) < 0 ? 0 : 1; }), 0);
  // ...and were it open to them, the peer check still drops them.
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(asOtherUser([&] {
              int fd = connectTo(sock);
              // Status 2 marks a failed connection, since without one the peer check would not be
              // exercised at all.
              if (fd < 0) return 2;
              // The primary may already have dropped us, so the send may fail
              // (EPIPE); what matters is that it never takes the message.
              const std::string msg = R"({"args":["--from-other-user"],"cwd":"/"})";
              (void)send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
              return 0;
            }),
            0);
  auto second = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {"--ours"}, "/", nullptr);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // The lock is kept until the end of the test, so the comparison below cannot overlap with a
  // callback.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got.empty(); }));
  // The other user's message was sent before ours, so the list must hold just our arguments and
  // nothing ahead of them.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"--ours"}}));
}

// The folder for the lock and socket when XDG_RUNTIME_DIR is unset.
TEST(PrivateRuntimeDir, FallbackIsCreatedPrivateAndCheckedWithLstat) {
  char tmpl[] = "/tmp/tavrio-rt-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  // The expected fallback is a folder under TMPDIR whose name ends in the effective user id.
  const std::string mine = tmp + "/runtime-" + std::to_string(geteuid());
  // The runtime variable takes precedence when set, as the last check shows, so it must be unset
  // for the fallback to be used.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  struct {
    const char* name;
    std::function<void()> prepare;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"missing: created", [] {}, nullptr},
      {"ours and private", [&] { mkdir(mine.c_str(), 0700); }, nullptr},
      {"open to others", [&] { mkdir(mine.c_str(), 0755), chmod(mine.c_str(), 0755); }, "is open to other users"},
      {"group-writable", [&] { mkdir(mine.c_str(), 0700), chmod(mine.c_str(), 0770); }, "is open to other users"},
      {"a link to a private folder", [&] {
         // The target is private and ours, so a check that followed the link would accept it; only
         // looking at the link itself gives the refusal.
         mkdir((tmp + "/elsewhere").c_str(), 0700);
         symlink((tmp + "/elsewhere").c_str(), mine.c_str());
       }, "is not a directory"},
      {"a file", [&] { close(open(mine.c_str(), O_CREAT | O_WRONLY, 0600)); }, "is not a directory"},
      {"another user's", [&] {
         mkdir(mine.c_str(), 0700);
         // Giving a folder to another user needs root, so without it this row fails here and not
         // in the check that follows.
         if (chown(mine.c_str(), 65534, 65534) != 0) FAIL();
       }, "belongs to another user"},
  };
  for (const auto& tc : cases) {
    // Removing a link does not touch its target, so the linked folder is deleted separately before
    // the next row.
    std::filesystem::remove_all(mine);
    std::filesystem::remove_all(tmp + "/elsewhere");
    tc.prepare();
    auto dir = platform::PrivateRuntimeDir();
    if (!tc.error) {
      ASSERT_TRUE(dir.ok()) << tc.name << ": " << dir.error().Text();
      EXPECT_EQ(*dir, mine) << tc.name;
      struct stat st {};
      // lstat is used here as well, so a link left in place of the folder would not pass as a
      // directory.
      ASSERT_EQ(lstat(mine.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << tc.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << tc.name;
      EXPECT_EQ(st.st_uid, geteuid()) << tc.name;
    } else {
      ASSERT_FALSE(dir.ok()) << tc.name;
      EXPECT_NE(dir.error().Text().find(tc.error), std::string::npos) << tc.name << ": " << dir.error().Text();
    }
  }
  // When the variable is set, its value is returned unchanged. An error would turn into the empty
  // string and fail the comparison.
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(platform::PrivateRuntimeDir().value_or(""), "/run/user/4242");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace tavrio::shell
