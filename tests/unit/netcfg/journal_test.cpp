// The journal file and the undoing of an earlier run's leftovers in a
// namespace of the test's own: routes and addresses go (only on the interface
// they were made on), raised metrics stay, the journal ends empty.
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "netcfg/journal.h"
#include "netcfg/linux/netlink_configurator.h"
#include "netcfg/rollback.h"
#include "base/sys_error.h"
#include "unit/netcfg/netns.h"
#include "unit/netcfg/temp_dir.h"

namespace tavrio::netcfg {
namespace {

namespace fs = std::filesystem;
using testing::Netns;
using testing::TempDir;

// Follows a journal of network changes through its life: entries are added, read back by a second
// Journal on the same path, removed and cleared, and damaged bodies are refused on opening. The
// last test makes real addresses and routes, records them together with stale entries, and has
// Rollback undo them through a NetlinkConfigurator. The outcome is then read from the output of
// `ip`, not from the code under test. The parsing helpers call value() at once, so they suit
// well-formed literals.
IPPrefix P(const char* s) { return IPPrefix::Parse(s).value(); }
IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

// Fills in the interface, destination, gateway and index and leaves the rest of the route at its
// defaults. Metric entries start from this too: the caller switches the kind and adds the two
// metrics.
JournalEntry routeEntry(const std::string& ifname, uint32_t ifindex, const char* dst, const char* gw) {
  JournalEntry e;
  e.kind = JournalEntry::Kind::Route;
  e.ifname = ifname;
  e.route.dst = P(dst);
  e.route.gateway = A(gw);
  e.route.ifindex = ifindex;
  return e;
}

TEST(JournalTest, PersistsEveryKindAndRemoves) {
  TempDir dir;
  std::string path = dir / "t.journal";
  std::vector<JournalEntry> all;
  all.push_back(routeEntry("eth0", 2, "198.51.100.9/32", "10.0.0.1"));
  JournalEntry metric = routeEntry("eth0", 2, "0.0.0.0/0", "10.0.0.1");
  metric.kind = JournalEntry::Kind::Metric;
  metric.route.metric = 100;
  // route.metric is the raised value now in force, previousMetric the one to go back to: here 100
  // returns to 25.
  metric.previousMetric = 25;
  all.push_back(metric);
  JournalEntry addr;
  addr.kind = JournalEntry::Kind::Address;
  addr.ifname = "tun0";
  addr.address = Address{7, P("fd00::2/64")};
  all.push_back(addr);
  JournalEntry rc;
  rc.kind = JournalEntry::Kind::ResolvConf;
  rc.ifname = "tun0";
  // The saved text holds line breaks and double quotes, which the JSON file has to escape for the
  // entry to compare equal after reloading.
  rc.backup = FileBackup{"/x/resolv.conf", true, false, "", "nameserver 192.0.2.1\n\"quoted\"\n", 0640};
  all.push_back(rc);
  JournalEntry resolved;
  resolved.kind = JournalEntry::Kind::Resolved;
  resolved.ifname = "tun0";
  all.push_back(resolved);
  {
    // Opening a path that has no file gives an empty journal and leaves the disk alone; the file
    // appears once entries are added.
    auto j = Journal::Open(path).value();
    EXPECT_TRUE(j->Entries().empty());
    EXPECT_FALSE(fs::exists(path));
    for (const auto& e : all) ASSERT_TRUE(j->Add(e).ok());
  }
  // Exactly 0600 is wanted: a file created with default permissions under a common umask such as
  // 022 would be 0644 and fail here.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto j = Journal::Open(path).value();
  ASSERT_EQ(j->Entries().size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(j->Entries()[i] == all[i]) << i;

  ASSERT_TRUE(j->Remove(all[1]).ok());
  ASSERT_TRUE(j->Remove(all[1]).ok()) << "removing what is not there is no error";
  // Read through a separate Journal while j is still open, so Remove must have written the file
  // before it returned. One of five entries is gone, and the repeated Remove took no other.
  EXPECT_EQ(Journal::Open(path).value()->Entries().size(), all.size() - 1);
  ASSERT_TRUE(j->Clear().ok());
  EXPECT_FALSE(fs::exists(path));
}

TEST(JournalTest, DamagedFiles) {
  TempDir dir;
  // The bodies fail at different depths: no JSON at all, an unknown kind, a destination that does
  // not parse, and an array where an object belongs.
  const char* bodies[] = {
      "{not json",
      R"({"entries":[{"kind":"teleport","ifname":"x"}]})",
      R"({"entries":[{"kind":"route","ifname":"x","route":{"dst":"banana"}}]})",
      R"([])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Open reads it. Each round truncates the body of the last.
    std::ofstream(dir / "bad") << body;
    auto j = Journal::Open(dir / "bad");
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().Head(), "journal " + (dir / "bad") + " is damaged");
  }
}

TEST(RollbackTest, UndoesLeftoversOfAnEarlierRun) {
  Netns ns;
  std::shared_ptr<NetlinkConfigurator> cfg;
  {
    // A netlink socket belongs to the namespace it was created in, so cfg goes on working there
    // after the guard has put the thread back.
    Netns::Enter in(ns);
    cfg = NetlinkConfigurator::Open().value();
  }
  ASSERT_EQ(ns.Ip("link add phy0 type veth peer name phy0p"), 0);
  ASSERT_EQ(ns.Ip("link set phy0 up"), 0);
  ASSERT_EQ(ns.Ip("link set phy0p up"), 0);
  ASSERT_EQ(ns.Ip("link add other0 type veth peer name other0p"), 0);
  ASSERT_EQ(ns.Ip("link set other0 up"), 0);
  ASSERT_EQ(ns.Ip("addr add 10.70.0.2/24 dev phy0"), 0);
  ASSERT_EQ(ns.Ip("addr add 10.71.0.2/24 dev other0"), 0);
  ASSERT_EQ(ns.Ip("addr add 10.70.0.9/24 dev phy0"), 0);
  ASSERT_EQ(ns.Ip("route add 198.51.100.9/32 via 10.70.0.1 dev phy0 metric 0"), 0);
  ASSERT_EQ(ns.Ip("route add 198.51.100.10/32 via 10.71.0.1 dev other0"), 0);
  ASSERT_EQ(ns.Ip("route add default via 10.70.0.1 dev phy0 metric 100"), 0);
  // The indexes are asked through cfg because the thread itself is outside the namespace again.
  uint32_t phy = cfg->LinkByName("phy0")->index, other = cfg->LinkByName("other0")->index;

  TempDir dir;
  auto j = Journal::Open(dir / "t.journal").value();
  ASSERT_TRUE(j->Add(routeEntry("phy0", phy, "198.51.100.9/32", "10.70.0.1")).ok());
  // Recorded on an interface that has since been renamed (its index reused).
  ASSERT_TRUE(j->Add(routeEntry("gone0", other, "198.51.100.10/32", "10.71.0.1")).ok());
  // Already removed by someone else.
  ASSERT_TRUE(j->Add(routeEntry("phy0", phy, "198.51.100.11/32", "10.70.0.1")).ok());
  JournalEntry addr;
  addr.kind = JournalEntry::Kind::Address;
  addr.ifname = "phy0";
  addr.address = Address{phy, P("10.70.0.9/24")};
  ASSERT_TRUE(j->Add(addr).ok());
  JournalEntry metric = routeEntry("phy0", phy, "0.0.0.0/0", "10.70.0.1");
  metric.kind = JournalEntry::Kind::Metric;
  metric.route.metric = 100;
  metric.route.protocol = 3;  // as dumped: added by `ip route`
  metric.previousMetric = 20;
  ASSERT_TRUE(j->Add(metric).ok());
  // Raised on an interface whose index another one has taken since.
  ASSERT_EQ(ns.Ip("route append default via 10.71.0.1 dev other0 metric 100"), 0);
  // The index is that of other0 but the recorded name is gone0. The mismatch must keep Rollback
  // away, so this route has to stay at 100 and not drop to 5.
  JournalEntry foreign = routeEntry("gone0", other, "0.0.0.0/0", "10.71.0.1");
  foreign.kind = JournalEntry::Kind::Metric;
  foreign.route.metric = 100;
  foreign.previousMetric = 5;
  ASSERT_TRUE(j->Add(foreign).ok());

  // Loads the entries from disk, as a later run would, and not from the memory of j.
  auto fresh = Journal::Open(dir / "t.journal").value();
  auto undone = Rollback(*fresh, *cfg);
  ASSERT_TRUE(undone.ok());
  // Counts entries dealt with, not changes made: of the six, two name gone0 and one route was
  // already missing, so just three alter the namespace.
  EXPECT_EQ(*undone, 6u);
  EXPECT_TRUE(fresh->Entries().empty());
  EXPECT_FALSE(fs::exists(dir / "t.journal"));

  std::string routes = ns.IpOut("route show");
  // `ip` prints a /32 without its length, so the space after the address makes the match exact.
  EXPECT_EQ(routes.find("198.51.100.9 "), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.10 via 10.71.0.1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 10.70.0.1 dev phy0 metric 20"), std::string::npos) << "metric put back\n" << routes;
  // Finding metric 20 is not enough: the raised route must also be gone, not left beside the
  // restored one.
  EXPECT_EQ(routes.find("dev phy0 metric 100"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 10.71.0.1 dev other0 metric 100"), std::string::npos) << routes;
  std::string addrs = ns.IpOut("addr show dev phy0");
  EXPECT_EQ(addrs.find("10.70.0.9/"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("10.70.0.2/"), std::string::npos) << addrs;
}

}  // namespace
}  // namespace tavrio::netcfg
