// The runner's error codes, the adapter identity, the default-route test over
// allowed addresses, and the script policy file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "conf/parser.h"
#include "crypto/x25519.h"
#include "tunnelservice/deterministic_guid.h"
#include "tunnelservice/interface_watcher.h"
#include "tunnelservice/path_mtu.h"
#include "tunnelservice/uapi_listener.h"
#include "tunnelservice/script_command.h"
#include "tunnelservice/service_error.h"
#include "tunnelservice/tunnel_manager.h"
#include "unit/netcfg/temp_dir.h"

namespace tavrio::tunnelservice {
namespace {

// The service routine sleeps in Pop until a request comes, the queue
// closes or something else interrupts it; none of these may be lost.
TEST(BoundedQueueTest, PopWakesForItemsInterruptsAndClosing) {
  using namespace std::chrono_literals;
  // One queue serves all the steps, so each step has to leave it empty and with no interrupt
  // pending for the next one.
  BoundedQueue<ChangeRequest> q(2);
  q.Interrupt();  // before the wait: the next Pop returns at once, once
  // The hour is never meant to pass: a lost interrupt would show up as a hanging test.
  EXPECT_FALSE(q.Pop(1h).has_value());
  EXPECT_FALSE(q.Pop(0ms).has_value());

  // Pop must return when `wake` runs on another thread while it waits.
  auto popWokenBy = [&](auto wake) {
    // The 20ms delay makes it likely that Pop is already asleep when wake runs. If Pop starts
    // later, the result is the same, since an interrupt or a closing that came first still ends
    // it.
    std::thread waker([&] {
      std::this_thread::sleep_for(20ms);
      wake();
    });
    // False means Pop came back without an item, which is the expected result for an interrupt and
    // for closing.
    const bool got = q.Pop(1h).has_value();
    waker.join();
    return got;
  };
  EXPECT_FALSE(popWokenBy([&] { q.Interrupt(); }));

  // Push may run before or after Pop starts waiting; the item must arrive either way.
  std::thread pusher([&] { EXPECT_TRUE(q.Push({7, 0}, 1s)); });
  auto got = q.Pop(1h);
  pusher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cmd, 7u);

  ASSERT_TRUE(q.TryPush({8, 0}));
  q.Interrupt();  // an item waiting is handed out first; the interrupt stays
  // A zero timeout cannot wait, so the item has to be handed out although an interrupt is pending.
  // The next Pop then uses up that interrupt.
  EXPECT_EQ(q.Pop(0ms).value().cmd, 8u);
  EXPECT_FALSE(q.Pop(1h).has_value());

  // Closing comes last because the queue is not opened again in this test.
  EXPECT_FALSE(popWokenBy([&] { q.CloseQueue(); }));
  EXPECT_TRUE(q.Closed());
}

// The table checks the text for single codes; 16 gets the same text as 15. The lines after it go
// through the four combinations of a cause and a code.
TEST(ServiceErrorTest, TextsAndCombining) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "No error"},
      {2, "Unable to load configuration from path"},
      {5, "Unable to resolve one or more DNS hostname endpoints"},
      {7, "Unable to set device configuration"},
      {9, "Unable to set interface addresses, routes, dns, and/or interface settings"},
      {14, "An error occurred while running a configuration script command"},
      {15, "An unknown error has occurred"},
      {16, "An unknown error has occurred"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::ErrorText(c.code), c.text) << c.code;

  Error cause("boom");
  // Success adds nothing: the cause keeps its own text, and with no cause either, the result is an
  // empty Error that tests as false.
  EXPECT_EQ(services::CombineErrors(cause, services::ServiceError::Success).Text(), "boom");
  EXPECT_FALSE(services::CombineErrors(Error(), services::ServiceError::Success));
  auto only = services::CombineErrors(Error(), services::ServiceError::DeviceSetConfig);
  EXPECT_EQ(only.Text(), "Unable to set device configuration");
  // The code can be recovered from the combined error as well as its text. The null check is an
  // ASSERT because the next line dereferences the pointer.
  ASSERT_NE(only.Find<services::ServiceCode>(), nullptr);
  EXPECT_EQ(only.Find<services::ServiceCode>()->code, 7u);
  EXPECT_EQ(services::CombineErrors(cause, services::ServiceError::DeviceSetConfig).Text(), "Unable to set device configuration: boom");
}

// A failed parse is recorded as a test failure and yields an empty Config, so the caller goes on
// without touching a missing value.
conf::Config parse(const std::string& text, const std::string& name = "wg0") {
  auto c = conf::FromWgQuick(text, name);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
  return c.ok() ? *c : conf::Config{};
}

// The keys are new on every run, so the test compares GUIDs with each other and not with a fixed
// value.
TEST(DeterministicGUIDTest, StableAndSensitive) {
  std::string k1 = conf::Key(crypto::NewPrivateKey()).Base64();
  std::string k2 = conf::Key(crypto::NewPrivateKey()).Base64();
  std::string p1 = conf::Key(crypto::NewPrivateKey()).Public().Base64();
  std::string p2 = conf::Key(crypto::NewPrivateKey()).Public().Base64();
  auto text = [&](const std::string& priv, const std::string& peers) {
    return "[Interface]\nPrivateKey = " + priv + "\nAddress = 10.0.0.2/32\n" + peers;
  };
  auto peer = [](const std::string& pub, const std::string& allowed) {
    return "[Peer]\nPublicKey = " + pub + "\nAllowedIPs = " + allowed + "\n";
  };
  auto base = deterministicGUID(parse(text(k1, peer(p1, "10.0.0.0/24, fd00::/64") + peer(p2, "0.0.0.0/0"))));
  EXPECT_EQ(base, deterministicGUID(parse(text(k1, peer(p1, "10.0.0.0/24, fd00::/64") + peer(p2, "0.0.0.0/0")))));
  // Order of peers and of allowed addresses does not matter.
  EXPECT_EQ(base, deterministicGUID(parse(text(k1, peer(p2, "0.0.0.0/0") + peer(p1, "fd00::/64, 10.0.0.0/24")))));

  // Each case differs from the base in one respect only, so a failure names the input that the
  // GUID does not depend on. The last one changes just a prefix length, from /24 to /25.
  struct Case {
    const char* what;
    conf::Config c;
  } changed[] = {
      {"name", parse(text(k1, peer(p1, "10.0.0.0/24, fd00::/64") + peer(p2, "0.0.0.0/0")), "wg1")},
      {"private key", parse(text(k2, peer(p1, "10.0.0.0/24, fd00::/64") + peer(p2, "0.0.0.0/0")))},
      {"a peer less", parse(text(k1, peer(p1, "10.0.0.0/24, fd00::/64")))},
      {"allowed address", parse(text(k1, peer(p1, "10.0.0.0/25, fd00::/64") + peer(p2, "0.0.0.0/0")))},
  };
  for (const auto& c : changed) EXPECT_NE(deterministicGUID(c.c), base) << c.what;

  // The first three groups are printed as little-endian numbers: bytes 00 01 02 03 become
  // 03020100, 04 05 become 0504 and 06 07 become 0706. The other eight bytes are printed in order.
  GUID g{};
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(GUIDString(g), "03020100-0504-0706-0809-0a0b0c0d0e0f");
}

// Two /1 halves together cover the whole address space and count as a default route, while one
// half alone does not. IPv4 and IPv6 are judged separately.
TEST(HasDefaultRouteTest, AllowedAddressesAsWritten) {
  struct Case {
    const char* allowed;
    bool v4, v6;
  } cases[] = {
      {"0.0.0.0/0", true, false},
      {"0.0.0.0/0, ::/0", true, true},
      {"0.0.0.0/1, 128.0.0.0/1", true, false},
      {"0.0.0.0/1", false, false},
      {"::/1, 8000::/1", false, true},
      {"10.0.0.0/8, fd00::/8", false, false},
      {"1.2.3.4/0", false, false},  // host bits set: not the default route as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    auto cfg = parse("[Interface]\nPrivateKey = " + conf::Key(crypto::NewPrivateKey()).Base64() +
                     "\n[Peer]\nPublicKey = " + conf::Key(crypto::NewPrivateKey()).Public().Base64() +
                     "\nAllowedIPs = " + c.allowed + "\n");
    EXPECT_EQ(hasDefaultRoute(AF_INET, cfg), c.v4);
    EXPECT_EQ(hasDefaultRoute(AF_INET6, cfg), c.v6);
  }
}

// The whole content must be one decimal integer other than 0. Blanks around it and a minus sign
// are accepted; a second number or a hex prefix is not.
TEST(ScriptPolicyTest, NonZeroIntegerOnly) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    bool allowed;
  } cases[] = {{"1", true}, {" 42\n", true}, {"-1", true}, {"0", false}, {"", false},
               {"yes", false}, {"1 2", false}, {"0x1", false}};
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the next line reads it. Opening it also empties the file of the previous case.
    std::ofstream(dir / "policy") << c.content;
    EXPECT_EQ(ScriptExecutionAllowed(dir / "policy"), c.allowed) << c.content;
  }
  // A missing policy file means no. The empty command below still succeeds under that policy,
  // since there is nothing to run.
  EXPECT_FALSE(ScriptExecutionAllowed(dir / "missing"));
  EXPECT_TRUE(runScriptCommand("", "t", dir / "missing").ok());
}

// Plain IPv4 overhead is 60 bytes, so a 1500-byte link leaves 1440. S4 of 32 and Salamander add 32
// + 60, so 1500 - 152 = 1348, and the MTU of 1420 would need 1420 + 152 = 1572. IPv6 overhead is
// 80, which gives 1460 - 80 = 1380. The long template is 1 + 1600 bytes plus 28 for the IPv4 and
// UDP headers, 1629 in all.
TEST(PathMTUTest, OverheadsAgainstTheLink) {
  const std::string salamander = "ObfsPsk = " + conf::Key(crypto::NewPrivateKey()).Base64() + "\n";
  struct Case {
    const char* name;
    std::string extra;
    int family;
    uint32_t linkMTU;
    uint32_t largest;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain WireGuard fits a 1500-byte link", "", AF_INET, 1500, 1440, {}},
      {"S4 alone still fits", "S4 = 20\n", AF_INET, 1500, 1420, {}},
      {"S4 and Salamander do not",
       "S4 = 32\n" + salamander,
       AF_INET,
       1500,
       1348,
       {"MTU 1420 with S4 32 and Salamander on needs datagrams of up to 1572 bytes, more than interface eth0 carries "
        "(MTU 1500): they leave fragmented; the largest MTU that fits is 1348",
        "Special and junk datagrams of up to 1528 bytes exceed interface eth0 (MTU 1500): they leave fragmented"}},
      {"IPv6 headers are longer", "", AF_INET6, 1460, 1380,
       {"MTU 1420 with S4 0 and Salamander off needs datagrams of up to 1500 bytes, more than interface eth0 carries "
        "(MTU 1460): they leave fragmented; the largest MTU that fits is 1380"}},
      {"a long template", "I1 = <b 0x01><r 1600>\n", AF_INET, 1500, 1440,
       {"Special and junk datagrams of up to 1629 bytes exceed interface eth0 (MTU 1500): they leave fragmented"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra lines land in the [Interface] section. None of them sets an MTU, so the warnings
    // speak of 1420.
    auto cfg = parse("[Interface]\nPrivateKey = " + conf::Key(crypto::NewPrivateKey()).Base64() + "\n" + c.extra);
    EXPECT_EQ(LargestFittingMTU(cfg.Interface, c.family, c.linkMTU), c.largest);
    EXPECT_EQ(PathMTUWarnings(cfg.Interface, c.family, "eth0", c.linkMTU), c.lines);
  }
}

TEST(UAPIListenerTest, PrivateFromTheStart) {
  testing::TempDir dir;
  // Whatever the umask, the socket is 0600 and no private folder stays.
  mode_t old = umask(0);
  // With a umask of 0 the system masks nothing, so a mode of 0600 can only come from the listener
  // itself.
  auto l = UAPIListener::Listen(dir / "run", "tun0");
  // Setting the umask returns the one in force, which shows whether Listen changed it. It also
  // restores the old mask before any ASSERT can leave the test.
  mode_t during = umask(old);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(during, 0u) << "the process umask is left alone";
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the socket check.
  ASSERT_EQ(lstat((dir / "run/tun0.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing must show the socket alone, which proves that no helper folder is left next to it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "run")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tun0.sock"});
  (*l)->Close();
  EXPECT_FALSE(std::filesystem::exists(dir / "run/tun0.sock"));

  // A socket left by a run that died is replaced; another file is not.
  auto stale = UAPIListener::Listen(dir / "run", "tun0");
  ASSERT_TRUE(stale.ok());
  // The first listener has not been closed, so its socket file is still at the path and has to be
  // replaced.
  auto again = UAPIListener::Listen(dir / "run", "tun0");
  EXPECT_TRUE(again.ok()) << again.error().Text();
  std::ofstream(dir / "run/tun1.sock") << "not a socket";
  auto refused = UAPIListener::Listen(dir / "run", "tun1");
  EXPECT_FALSE(refused.ok());
  // The 12 bytes of "not a socket" are still there, so the refusal left the file untouched.
  EXPECT_EQ(std::filesystem::file_size(dir / "run/tun1.sock"), 12u);
}

}  // namespace
}  // namespace tavrio::tunnelservice
