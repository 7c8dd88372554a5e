// The ring log file: layout, entry format, wrap-around, persistence across
// opens, concurrent writers, and the process-wide redirect.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "ringlogger/global.h"
#include "ringlogger/reader.h"
#include "ringlogger/ringlogger.h"
#include "support/log_capture.h"

namespace tavrio::ringlogger {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, deleted with its contents on destruction. Tests declare it before
// the logger, so it is destroyed after it. mkdtemp writes the final name into its argument, hence
// the writable array.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrio-ring-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the stored texts from oldest to newest, or an empty list if the snapshot can't be read.
// It uses EXPECT because a fatal ASSERT can't be used in a function that returns a value.
std::vector<std::string> lines(const std::string& path) {
  auto snap = ReadSnapshot(path);
  EXPECT_TRUE(snap.ok());
  std::vector<std::string> out;
  if (snap.ok()) {
    for (auto& e : snap->entries) out.push_back(e.line);
  }
  return out;
}

// A file with foreign content is replaced by an empty ring, while a valid ring is continued. The
// inner scopes matter: the first flushes the junk to disk, the second drops the first logger so
// that the next Open is a true reopen.
TEST(RingloggerTest, FreshFileThenReopenKeepsEntries) {
  TempDir dir;
  std::string path = dir.path() + "/log.bin";
  {
    std::ofstream junk(path, std::ios::binary);
    junk << "not a ring log";
  }
  {
    auto r = Ringlogger::Open(path, "TUN");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The file has its full size before any entry is written: 2048 slots of 520 bytes plus 8 more
    // bytes.
    EXPECT_EQ(fs::file_size(path), 1064968u);
    auto snap = ReadSnapshot(path).value();
    EXPECT_EQ(snap.magic, kMagic);
    EXPECT_EQ(snap.nextIndex, 0u);
    EXPECT_TRUE(snap.entries.empty());
    ASSERT_TRUE((*r)->Write("first").ok());
    ASSERT_TRUE((*r)->Write("second\n").ok());
  }
  // The mode must be exactly owner read and write, even though the file already existed with
  // whatever mode the stream gave it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = Ringlogger::Open(path, "APP");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Write("third").ok());
  auto snap = ReadSnapshot(path).value();
  EXPECT_EQ(snap.nextIndex, 3u);
  // The tag is stored as part of each entry, so older lines keep TUN after a reopen under APP.
  EXPECT_EQ(lines(path), (std::vector<std::string>{"[TUN] first", "[TUN] second", "[APP] third"}));
  EXPECT_LE(snap.entries[0].timeNs, snap.entries[2].timeNs);
  // The bound is in nanoseconds since the Unix epoch; a stamp in seconds or microseconds would
  // fall far below it.
  EXPECT_GT(snap.entries[0].timeNs, int64_t{1'600'000'000} * 1'000'000'000);
}

// Text is trimmed at both ends, inner line feeds are kept, and blank input adds no entry. The tag
// takes 6 bytes of the 511 a line may hold, which leaves 505 for the message.
TEST(RingloggerTest, EntryText) {
  TempDir dir;
  std::string path = dir.path() + "/log.bin";
  auto r = Ringlogger::Open(path, "TUN").value();
  std::string long600(600, 'x');
  // A varying pattern shows which part survives the cut; a run of one letter would look the same
  // from either end.
  for (size_t i = 0; i < long600.size(); ++i) long600[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string in;
    std::vector<std::string> stored;  // expected new entries
  } cases[] = {
      {"  \t\r\n ", {}},
      {"", {}},
      {"\n  padded line \r\n", {"[TUN] padded line"}},
      {"two\nlines", {"[TUN] two\nlines"}},
      {long600, {"[TUN] " + long600.substr(0, 505)}},
      {std::string(505, 'y'), {"[TUN] " + std::string(505, 'y')}},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto n = r->Write(c.in);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.in.size()) << "every byte is reported as written";
    total += c.stored.size();
    auto all = lines(path);
    ASSERT_EQ(all.size(), total);
    // Compares just the newest entries, those this case added. For blank input the loop does
    // nothing, and the size check above proves that no entry appeared.
    for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(all[total - c.stored.size() + i], c.stored[i]);
  }
  EXPECT_EQ(lines(path).back().size(), 511u);
}

// Five characters is the longest tag. A longer one is refused before the file is created, so a
// failed Open leaves nothing on disk.
TEST(RingloggerTest, TagLength) {
  TempDir dir;
  EXPECT_TRUE(Ringlogger::Open(dir.path() + "/a.bin", "ABCDE").ok());
  auto r = Ringlogger::Open(dir.path() + "/b.bin", "ABCDEF");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().Find<ErrorNumber>(), nullptr);
  EXPECT_EQ(r.error().Find<ErrorNumber>()->value, 154u);
  EXPECT_FALSE(fs::exists(dir.path() + "/b.bin"));
}

// Entries 0 to 2048 go into 2048 slots, so the last lands at 2048 % 2048 = 0 and replaces entry 0.
// nextIndex keeps counting past the slot count instead of wrapping, and the snapshot still lists
// oldest first.
TEST(RingloggerTest, WrapAroundOverwritesOldest) {
  TempDir dir;
  std::string path = dir.path() + "/log.bin";
  auto r = Ringlogger::Open(path, "T").value();
  for (int i = 0; i < 2049; ++i) ASSERT_TRUE(r->Write("entry " + std::to_string(i)).ok());
  auto snap = ReadSnapshot(path).value();
  EXPECT_EQ(snap.nextIndex, 2049u);
  ASSERT_EQ(snap.entries.size(), 2048u);
  EXPECT_EQ(snap.entries.front().line, "[T] entry 1");
  EXPECT_EQ(snap.entries.back().line, "[T] entry 2048");
  // The 2049th entry sits in slot 0.
  std::ifstream f(path, std::ios::binary);
  // The text of slot 0 begins at byte 16. Eleven bytes are enough: they end at the 2 of 2048,
  // where the overwritten entry had a 0.
  f.seekg(16);
  std::string slot0(11, '\0');
  f.read(slot0.data(), 11);
  EXPECT_EQ(slot0, "[T] entry 2");
}

// 1600 entries fit in the 2048 slots, so none may be lost to wrapping. Two writers taking the same
// slot would leave fewer than 1600 distinct lines.
TEST(RingloggerTest, ConcurrentWritersNeverShareASlot) {
  TempDir dir;
  std::string path = dir.path() + "/log.bin";
  auto r = Ringlogger::Open(path, "T").value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) (void)r->Write(fmt::format("{}-{}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto all = lines(path);
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(all.size(), 1600u);
  EXPECT_EQ(unique.size(), 1600u);
}

// The root is a subdirectory that does not exist yet, so starting the logger has to create it. The
// redirect is process-wide, so TearDown undoes it before dir_ is deleted and before another test
// runs.
class GlobalTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRootDirectoryForTesting(dir_.path() + "/data"); }
  void TearDown() override {
    ResetGlobalForTesting();
    log::Reset();
  }
  TempDir dir_;
};

TEST_F(GlobalTest, RedirectsProcessLogAndErrorStreams) {
  log::SetPrefix("[t1] ");
  auto before = std::make_shared<tavrio::testing::LogCapture>();
  // The capture is installed before the logger starts, because the redirect must keep feeding the
  // output it finds in place.
  log::SetOutput(before);
  ASSERT_TRUE(InitGlobalLogger("TUN").ok());
  std::string path = dir_.path() + "/data/log.bin";
  EXPECT_EQ(fs::status(dir_.path() + "/data").permissions() & fs::perms::all, fs::perms::owner_all);
  auto ring = Global();
  ASSERT_TRUE(InitGlobalLogger("OTHER").ok());
  EXPECT_EQ(Global(), ring) << "a second start changes nothing";

  log::Logf("Starting {}", 1);
  std::cerr << "partial ";
  // The text sent to cerr has no line feed yet, so it stays in the buffer and only the log line is
  // stored.
  EXPECT_EQ(lines(path), std::vector<std::string>{"[TUN] [t1] Starting 1"}) << "no date prefix; tail waits";
  // The log file still gets the line, dated.
  EXPECT_TRUE(std::regex_match(before->get(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[t1\] Starting 1\n)")))
      << before->get();
  std::cerr << "report\nnext";
  // The buffer holds 503 bytes. The 1000 bytes fill it once and leave 497 waiting, which the line
  // feed then flushes. With the two earlier entries that makes four.
  std::cerr << std::string(1000, 'z');
  std::cerr << "\n";
  auto all = lines(path);
  ASSERT_EQ(all.size(), 4u);
  // A piece with a line feed flushes the whole buffer, the tail after it too.
  EXPECT_EQ(all[1], "[TUN] partial report\nnext");
  EXPECT_EQ(all[2], "[TUN] " + std::string(503, 'z'));
  EXPECT_EQ(all[3], "[TUN] " + std::string(497, 'z'));
}

// Filling the buffer exactly does not flush it; the next byte does. "b" therefore starts an entry
// of its own, which its line feed flushes at once.
TEST_F(GlobalTest, HookFlushesAFullBufferBeforeMoreBytes) {
  ASSERT_TRUE(InitGlobalLogger("TUN").ok());
  std::string path = dir_.path() + "/data/log.bin";
  EXPECT_EQ(GlobalWrite(std::string(503, 'a')), 503u);
  EXPECT_TRUE(lines(path).empty()) << "full, but nothing waits yet";
  EXPECT_EQ(GlobalWrite("b\n"), 2u);
  EXPECT_EQ(lines(path), (std::vector<std::string>{"[TUN] " + std::string(503, 'a'), "[TUN] b"}));
}

// A symbolic link is refused even when it leads to a real directory, and a missing directory is
// created.
TEST(RootDirectoryTest, RejectsLinksAndFiles) {
  TempDir dir;
  std::string real = dir.path() + "/real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir.path() + "/link");
  std::ofstream(dir.path() + "/file") << "x";
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.path() + "/link", "Data directory is reparse point"},
      {dir.path() + "/file", "Data directory is actually a file"},
      {dir.path() + "/fresh", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetRootDirectoryForTesting(c.path);
    auto r = RootDirectory();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_TRUE(fs::is_directory(*r));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The root path is process-wide and no fixture restores it here, so it must not keep naming a
  // directory that is about to be deleted.
  SetRootDirectoryForTesting("");
}

}  // namespace
}  // namespace tavrio::ringlogger
