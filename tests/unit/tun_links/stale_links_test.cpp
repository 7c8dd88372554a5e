// The TUN device node and the clean-up of leftover tunnel interfaces, in a
// namespace of the test's own.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "netcfg/linux/netlink_configurator.h"
#include "unit/netcfg/netns.h"
#include "tun/links/device_node.h"
#include "tun/links/stale_links.h"

namespace tavrio::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Netns;

// The cases run in order and share one folder: the second finds the node that the first one made.
// Making device nodes needs the privilege for mknod.
TEST(DeviceNodeTest, CreatesChecksAndKeeps) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tavrio-tun-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> prepare;
    // The last case is a character device too, but with numbers 1:3, so checking the file type
    // alone would wrongly accept it.
    bool ok;
  } cases[] = {
      {"missing folder and node", dir + "/net/tun", nullptr, true},
      {"existing node kept", dir + "/net/tun", nullptr, true},
      {"regular file in its place", dir + "/file", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
      {"other device", dir + "/null",
       [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(c.path);
    auto r = EnsureDeviceNode(c.path);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(*r, c.path);
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 10:200 is the device number Linux assigns to /dev/net/tun.
    EXPECT_EQ(major(st.st_rdev), 10u);
    EXPECT_EQ(minor(st.st_rdev), 200u);
    // The mode must be exactly 0666; a common umask of 022 would cut a plain mknod with that mode
    // down to 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  fs::remove_all(dir);
  // The real node is there on this machine.
  EXPECT_EQ(EnsureDeviceNode().value_or(""), "/dev/net/tun");
}

class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A netlink socket stays with the network namespace it was opened in, so the configurator is
    // opened while the thread is inside ns_. Later calls through cfg_ then see the test's links
    // and not the host's.
    Netns::Enter in(ns_);
    cfg_ = NetlinkConfigurator().value();
  }
  static Result<std::shared_ptr<netcfg::NetlinkConfigurator>> NetlinkConfigurator() {
    return netcfg::NetlinkConfigurator::Open();
  }
  bool exists(const std::string& name) { return cfg_->LinkByName(name).ok(); }

  Netns ns_;
  std::shared_ptr<netcfg::NetlinkConfigurator> cfg_;
};

TEST_F(AdaptersTest, CleanupRemovesPrefixMatchingTunOnly) {
  // The last name is one character shorter than the prefix used below, so it must survive.
  for (const char* n : {"tvt-tunnel", "tvt-tunnel2", "tvt-tunnel-old", "other-tun", "tvt-tunne"}) {
    ASSERT_EQ(ns_.Ip(std::string("tuntap add dev ") + n + " mode tun"), 0) << n;
  }
  // Its name matches the prefix but it is a veth, so the clean-up must look at the link type as
  // well as the name.
  ASSERT_EQ(ns_.Ip("link add tvt-tunnelv type veth peer name tvt-peer"), 0);

  // Every name starts with the empty string, so an empty prefix has to mean "remove nothing".
  CleanupStaleLinks(Context::Background(), "", *cfg_);
  EXPECT_TRUE(exists("tvt-tunnel"));

  CleanupStaleLinks(Context::Background(), "tvt-tunnel", *cfg_);
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {{"tvt-tunnel", false}, {"tvt-tunnel2", false}, {"tvt-tunnel-old", false},
               {"other-tun", true},   {"tvt-tunne", true},    {"tvt-tunnelv", true}};
  for (const auto& c : cases) EXPECT_EQ(exists(c.name), c.kept) << c.name;
}

TEST_F(AdaptersTest, Waits) {
  auto bg = Context::Background();
  // An empty name counts as gone at once, even with no time to wait.
  EXPECT_TRUE(WaitForInterfaceGone(bg, "", 0ms, *cfg_));
  EXPECT_TRUE(WaitForInterfaceGone(bg, "tvt-none", 1s, *cfg_));

  ASSERT_EQ(ns_.Ip("tuntap add dev tvt-stay mode tun"), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForInterfaceGone(bg, "tvt-stay", 300ms, *cfg_));
  // A false result may come only after the full timeout has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // The interface disappearing while waited for.
  std::thread remover([&] {
    std::this_thread::sleep_for(300ms);
    ns_.Ip("link del tvt-stay");
  });
  // The link goes after about 300ms, well inside the 5s limit, so true here comes from noticing
  // the removal.
  EXPECT_TRUE(WaitForInterfaceGone(bg, "tvt-stay", 5s, *cfg_));
  remover.join();

  // A cancelled context ends both waits before their deadline.
  ASSERT_EQ(ns_.Ip("tuntap add dev tvt-held mode tun"), 0);
  // The canceller thread holds ctx by reference, so it has to be joined before ctx goes out of
  // scope.
  auto ctx = Context::WithCancel(bg);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  // No result is checked here: the time taken is what shows that the cancellation ended the wait.
  WaitForStaleLinksGone(ctx, "tvt-held", 10s, *cfg_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the wait ran to its deadline";
  // The context has already ended and the link still exists, so the answer is false without a 10s
  // wait.
  EXPECT_FALSE(WaitForInterfaceGone(ctx, "tvt-held", 10s, *cfg_));
  canceller.join();

  // No matching interface: returns without waiting for the deadline.
  t0 = std::chrono::steady_clock::now();
  WaitForStaleLinksGone(bg, "tvt-absent", 10s, *cfg_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace tavrio::tun
