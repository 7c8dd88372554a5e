// DNS back-ends: the resolver file saved, replaced and restored exactly (also
// after a crash, through the journal), resolvectl driven with the right
// arguments, and the choice between them. A stand-in resolvectl script
// records its arguments; the real /etc/resolv.conf is never touched.
#include <sched.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "netcfg/dns_configurator.h"
#include "netcfg/dns_resolvconf.h"
#include "netcfg/dns_resolvectl.h"
#include "netcfg/journal.h"
#include "netcfg/rollback.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "unit/netcfg/fake_network.h"
#include "unit/netcfg/temp_dir.h"

namespace tavrio::netcfg {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Only for literals known to parse: the result is unwrapped without a check.
IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

// `def` asks for the tunnel to be the default for lookups; the resolvectl tests see it as the `~.`
// domain and `default-route ... yes`.
DNSSettings settings(std::vector<IPAddr> servers, std::vector<std::string> domains, bool def) {
  return DNSSettings{std::move(servers), std::move(domains), def};
}

// The state a resolver file can be in before the tunnel starts.
struct Original {
  const char* name;
  // Puts the file at `path` into this state; `dir` is for anything else it needs, such as the
  // target of a link.
  std::function<void(const std::string& path, const TempDir& dir)> make;
};

// The names are not only labels: ReplacedThenRestoredExactly looks for the prefix "regular" to
// know whether an options line must survive.
const Original kOriginals[] = {
    {"regular file with options",
     [](const std::string& p, const TempDir&) {
       std::ofstream(p) << "# from the network manager\nnameserver 192.0.2.1\noptions edns0 timeout:2\n";
       // Differs from the common 0644, so a restore that brought back the content but not the mode
       // would be noticed.
       chmod(p.c_str(), 0640);
     }},
    {"symbolic link",
     [](const std::string& p, const TempDir& dir) {
       std::ofstream(dir / "stub.conf") << "nameserver 127.0.0.53\n";
       // The target is relative, and the snapshot keeps the link's text, so a restore must bring
       // back "stub.conf" and not an absolute path to the same file.
       fs::create_symlink("stub.conf", p);
     }},
    {"absent", [](const std::string&, const TempDir&) {}},
};

// Defines what "restored exactly" means here: existence, kind, and either the link target or the
// content with its permissions. Timestamps and inode are not compared, so a file may be recreated.
struct Snapshot {
  bool exists, link;
  std::string target, content;
  fs::perms perms;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& p) {
  // Value-initialised because some fields stay unset below: an absent file or a link must still
  // compare equal to another snapshot of the same state.
  Snapshot s{};
  // Does not follow links, so a link is seen as a link even if its target is gone.
  auto st = fs::symlink_status(p);
  s.exists = fs::exists(st);
  s.link = fs::is_symlink(st);
  if (s.link) s.target = fs::read_symlink(p).string();
  if (s.exists && !s.link) {
    s.content = platform::ReadFile(p).value_or("");
    s.perms = st.permissions();
  }
  return s;
}

TEST(ResolvConfTest, ReplacedThenRestoredExactly) {
  for (const auto& orig : kOriginals) {
    SCOPED_TRACE(orig.name);
    TempDir dir;
    std::string path = dir / "resolv.conf";
    orig.make(path, dir);
    Snapshot before = snapshot(path);
    // Declared before the configurator, which is given a bare pointer to it, and therefore
    // destroyed after it.
    auto journal = Journal::Open(dir / "j").value();

    ResolvConfConfigurator c(path, journal.get());
    ASSERT_TRUE(c.Set("tun0", AF_INET, settings({A("10.8.0.1"), A("fd00::1")}, {"corp.example"}, true)).ok());
    // The second family replaces the text of the first instead of adding to it: the check below
    // expects each server once and a single search line with both domains.
    ASSERT_TRUE(c.Set("tun0", AF_INET6, settings({A("10.8.0.1"), A("fd00::1")}, {"corp.example", "lab.example"}, true))
                    .ok());
    std::string text = platform::ReadFile(path).value_or("");
    EXPECT_FALSE(fs::is_symlink(path)) << "the link is replaced, its target never written";
    EXPECT_NE(text.find("nameserver 10.8.0.1\nnameserver fd00::1\nsearch corp.example lab.example\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("192.0.2.1"), std::string::npos);
    // Options are carried over from the previous file. `rfind(..., 0) == 0` is a prefix test, true
    // only for the first state; the others have no options to keep.
    EXPECT_EQ(text.find("options edns0 timeout:2") != std::string::npos, std::string(orig.name).rfind("regular", 0) == 0);
    if (before.link) {
      EXPECT_EQ(platform::ReadFile(dir / "stub.conf").value_or(""), "nameserver 127.0.0.53\n");
    }
    // One entry for two calls: the second Set must not save the tunnel's own text as the file to
    // return to.
    ASSERT_EQ(journal->Entries().size(), 1u);
    EXPECT_EQ(journal->Entries()[0].kind, JournalEntry::Kind::ResolvConf);

    auto other = c.Set("tun1", AF_INET, settings({A("10.9.0.1")}, {}, false));
    EXPECT_FALSE(other.ok()) << "one interface owns the file at a time";

    ASSERT_TRUE(c.Flush("tun0").ok());
    EXPECT_EQ(snapshot(path), before);
    EXPECT_TRUE(journal->Entries().empty());
    // The journal's file goes with its last entry, so a later start finds nothing to undo.
    EXPECT_FALSE(fs::exists(dir / "j"));
    EXPECT_TRUE(c.Flush("tun0").ok()) << "a second flush does nothing";
    EXPECT_EQ(snapshot(path), before);
  }
}

TEST(ResolvConfTest, CrashIsUndoneAtNextStart) {
  for (const auto& orig : kOriginals) {
    SCOPED_TRACE(orig.name);
    TempDir dir;
    std::string path = dir / "resolv.conf";
    orig.make(path, dir);
    Snapshot before = snapshot(path);
    {
      // Journal and configurator live only in this block. What follows has just the files on disk
      // to work from, as a new process would.
      auto journal = Journal::Open(dir / "j").value();
      ResolvConfConfigurator c(path, journal.get());
      ASSERT_TRUE(c.Set("tun0", AF_INET, settings({A("10.8.0.1")}, {}, true)).ok());
      // The process dies here: no Flush.
    }
    // Without this the test could pass for the wrong reason: if leaving the block had already
    // restored the file, the rollback would prove nothing.
    ASSERT_NE(snapshot(path), before);
    auto journal = Journal::Open(dir / "j");
    ASSERT_TRUE(journal.ok());
    // Left empty, as the only entry concerns the resolver file and no link, address or route.
    testing::FakeNetwork net;
    auto undone = Rollback(**journal, net);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(*undone, 1u);
    EXPECT_EQ(snapshot(path), before);
    EXPECT_FALSE(fs::exists(dir / "j"));
  }
}

// Runs `body` on a thread of its own mount namespace, whose mounts do not
// propagate back: what it mounts is seen by nobody else and goes with it.
void inPrivateMountNamespace(const std::function<void()>& body) {
  // Unsharing applies to the calling thread alone, so the rest of the test process keeps its
  // mounts. It needs the privilege to administer mounts. A failed ASSERT leaves only this lambda,
  // and the caller goes on after the join.
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new namespace starts with the propagation settings of the old one; where `/` is shared,
    // the bind mount made in `body` would otherwise show up outside.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    body();
  });
  // Waits because `body` refers to the caller's locals, and because the caller then looks at the
  // same paths without the mount.
  t.join();
}

// A resolver file that is a bind mount (a container's, or the one
// `ip netns exec` mounts from /etc/netns/NAME/): a rename cannot replace it,
// so it is written in place, and restored in place after a stop and after a
// crash. Only a file inside the test's folder is mounted over.
TEST(ResolvConfTest, BindMountedFileIsWrittenInPlace) {
  TempDir dir;
  const std::string path = dir / "resolv.conf", source = dir / "netns-resolv.conf";
  std::ofstream(path) << "nameserver 192.0.2.1\n";
  const std::string original = "nameserver 198.51.100.1\noptions edns0\n";
  std::ofstream(source) << original;
  inPrivateMountNamespace([&] {
    ASSERT_EQ(mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    std::ofstream(dir / "other") << "x";
    // Proves the precondition of the test, that replacing by rename is impossible here. The file
    // `other` stays behind and is counted at the end.
    ASSERT_NE(rename((dir / "other").c_str(), path.c_str()), 0) << "a mount point cannot be renamed over";
    ASSERT_EQ(errno, EBUSY);

    auto journal = Journal::Open(dir / "j").value();
    {
      ResolvConfConfigurator c(path, journal.get());
      ASSERT_TRUE(c.Set("tun0", AF_INET, settings({A("10.8.0.1")}, {"corp.example"}, true)).ok());
      // The options come from the mounted file, since the one beneath it is hidden and has none.
      EXPECT_EQ(platform::ReadFile(path).value_or(""), "# Written for the tunnel on tun0; the previous file returns when it stops.\n"
                               "nameserver 10.8.0.1\nsearch corp.example\noptions edns0\n");
      EXPECT_EQ(platform::ReadFile(source).value_or(""), platform::ReadFile(path).value_or("")) << "written through the mount";
      ASSERT_TRUE(c.Flush("tun0").ok());
      EXPECT_EQ(platform::ReadFile(path).value_or(""), original);
      EXPECT_FALSE(fs::exists(dir / "j"));

      ASSERT_TRUE(c.Set("tun0", AF_INET, settings({A("10.8.0.1")}, {}, true)).ok());
      // The process dies here: no Flush.
    }
    ASSERT_NE(platform::ReadFile(path).value_or(""), original);
    // Opened anew so that the entry is read from disk, not taken from the journal object above.
    auto again = Journal::Open(dir / "j").value();
    testing::FakeNetwork net;
    auto undone = Rollback(*again, net);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(*undone, 1u);
    EXPECT_EQ(platform::ReadFile(path).value_or(""), original);
    // The three are resolv.conf, netns-resolv.conf and `other`; a leftover journal would raise the
    // count too.
    EXPECT_EQ(std::count_if(fs::directory_iterator(dir.path()), fs::directory_iterator(), [](const auto&) { return true; }),
              3) << "no temporary file left beside resolv.conf, its source and the rename probe";
  });
  // Back outside the namespace, `path` names the covered file again.
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "nameserver 192.0.2.1\n") << "the file under the mount is never touched";
  EXPECT_EQ(platform::ReadFile(source).value_or(""), original);
}

class ResolvectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = dir_ / "resolvectl";
    // Each run appends its arguments as one line to `calls`. While a file named `fail` exists, the
    // script also prints a message and exits with 1, so a test can switch failure on midway.
    std::ofstream(tool_) << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "calls") << "\n"
                         << "[ -e " << (dir_ / "fail") << " ] && { echo 'Failed to set DNS'; exit 1; }\nexit 0\n";
    chmod(tool_.c_str(), 0755);
  }
  // Gives all runs so far, oldest first, and an empty list if the tool has not run, as the file is
  // then missing and the first read fails.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  TempDir dir_;
  std::string tool_;
};

TEST_F(ResolvectlTest, DomainsThenServersThenDefaultRoute) {
  auto journal = Journal::Open(dir_ / "j").value();
  ResolvectlConfigurator c(tool_, journal.get());
  ASSERT_TRUE(c.Set("tun0", AF_INET, settings({A("10.8.0.1"), A("fd00::1")}, {"corp.example"}, true)).ok());
  ASSERT_TRUE(c.Set("tun0", AF_INET6, settings({A("10.8.0.1"), A("fd00::1")}, {"corp.example"}, false)).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "domain tun0 corp.example ~.",
                         "dns tun0 10.8.0.1",
                         "default-route tun0 yes",
                         "domain tun0 corp.example ~.",
                         "dns tun0 10.8.0.1 fd00::1",
                         "default-route tun0 yes",
                     }));
  ASSERT_EQ(journal->Entries().size(), 1u);
  EXPECT_EQ(journal->Entries()[0].kind, JournalEntry::Kind::Resolved);

  ASSERT_TRUE(c.Flush("tun0").ok());
  EXPECT_EQ(calls().back(), "revert tun0");
  EXPECT_TRUE(journal->Entries().empty());

  // A split tunnel: no routing domain, not the default route.
  ASSERT_TRUE(c.Set("tun1", AF_INET, settings({A("10.8.0.1")}, {}, false)).ok());
  auto all = calls();
  // The log still holds the runs for tun0, so only the last three are compared. With no domains
  // the line ends at the interface name; an empty argument would leave a trailing space.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"domain tun1", "dns tun1 10.8.0.1", "default-route tun1 no"}));

  std::ofstream(dir_ / "fail") << "";
  auto failed = c.Set("tun1", AF_INET, settings({A("10.8.0.2")}, {}, false));
  ASSERT_FALSE(failed.ok());
  // The domain step runs first, so it is the one reported, with the exit status and the tool's
  // output without its newline.
  EXPECT_EQ(failed.error().Text(), "resolvectl domain failed with exit status 1: Failed to set DNS");
}

TEST_F(ResolvectlTest, BackEndChoice) {
  auto capture = std::make_shared<tavrio::testing::LogCapture>();
  log::SetOutput(capture);
  // Timestamps would break the comparison with whole lines below.
  log::SetTimestamps(false);
  // An ordinary file is enough for the choice tested here; nothing has to listen on it.
  std::ofstream(dir_ / "socket") << "";
  struct Case {
    const char* name;
    std::string tool, socket, want;
  } cases[] = {
      {"resolved running", tool_, dir_ / "socket", "DNS back-end: systemd-resolved (resolvectl)\n"},
      {"resolved not running", tool_, dir_ / "no-socket", "DNS back-end: " + (dir_ / "resolv.conf") + "\n"},
      {"no resolvectl", dir_ / "missing", dir_ / "socket", "DNS back-end: " + (dir_ / "resolv.conf") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    DNSOptions opts;
    opts.resolvConfPath = dir_ / "resolv.conf";
    opts.resolvectl = c.tool;
    opts.resolvedSocket = c.socket;
    auto d = NewDNSConfigurator(opts);
    EXPECT_EQ(capture->get(), c.want);
  }
  // Log settings outlive the test. The loop uses only EXPECT, so a failed check does not skip
  // this.
  log::Reset();
}

}  // namespace
}  // namespace tavrio::netcfg
