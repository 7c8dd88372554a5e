#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/log.h"
#include "core/logger/line_filter.h"
#include "core/logger/logger.h"

namespace tavrio::logger {
namespace {
namespace fs = std::filesystem;

class collect : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    if (failNext) {
      failNext = false;
      return Error("disk full");
    }
    lines.emplace_back(b);
    return b.size();
  }
  bool failNext = false;
  std::vector<std::string> lines;
};

struct filterCase {
  std::string name;
  std::vector<std::string> writes;
  std::vector<std::string> expected;
};

class LineFilterTest : public ::testing::TestWithParam<filterCase> {};

TEST_P(LineFilterTest, PassesWholeKeptLines) {
  auto inner = std::make_shared<collect>();
  lineFilter f(inner, DefaultDropList());
  for (const auto& w : GetParam().writes) {
    auto r = f.Write(w);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, w.size());
  }
  EXPECT_EQ(inner->lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFilterTest,
    ::testing::Values(
        filterCase{"split", {"abc", "def\n"}, {"abcdef\n"}},
        filterCase{"partial_waits", {"abc"}, {}},
        filterCase{"middle_dropped",
                   {"one\nx UAPI: Adding allowedip 10.0.0.0/8\nthree\n"},
                   {"one\n", "three\n"}},
        filterCase{"every_entry_dropped",
                   {"a UAPI: Removing allowedip\n", "IPv4 packet with disallowed source address b\n",
                    "IPv6 packet with disallowed source address c\n", "kept\n"},
                   {"kept\n"}},
        filterCase{"case_sensitive", {"uapi: adding allowedip\n"}, {"uapi: adding allowedip\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(LineFilterTest, InnerFailureReturnsAtOnceAndKeepsTheRest) {
  auto inner = std::make_shared<collect>();
  lineFilter f(inner, DefaultDropList());
  inner->failNext = true;
  auto r = f.Write("first\nsecond\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "disk full");
  ASSERT_TRUE(f.Write("").ok());  // the buffered line goes out with the next call
  EXPECT_EQ(inner->lines, std::vector<std::string>{"second\n"});
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrio-logs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    log::Reset();
    fs::remove_all(dir);
  }
  void touch(const std::string& name, int ageMinutes) {
    std::ofstream(dir / name) << name;
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(ageMinutes));
  }
  fs::path dir;
};

TEST_F(RotationTest, InitKeepsFiveNewestOlderFilesAndStartsANewOne) {
  for (int i = 1; i <= 8; ++i) touch("logs-2020010" + std::to_string(i) + "-000000.txt", 100 - i);
  touch("logs-x.log", 1000);
  fs::create_directory(dir / "logs-old.txt");
  fs::last_write_time(dir / "logs-old.txt", fs::file_time_type::clock::now() - std::chrono::hours(100));

  ASSERT_TRUE(initIn(dir.string()).ok());
  log::Log("[startup] hello");

  std::set<std::string> names;
  std::string fresh;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    names.insert(n);
    if (std::regex_match(n, std::regex(R"(logs-\d{8}-\d{6}\.txt)")) && n.rfind("logs-2020", 0) != 0) fresh = n;
  }
  std::set<std::string> expected = {"logs-20200104-000000.txt", "logs-20200105-000000.txt",
                                    "logs-20200106-000000.txt", "logs-20200107-000000.txt",
                                    "logs-20200108-000000.txt", "logs-x.log", "logs-old.txt", fresh};
  EXPECT_EQ(names, expected);
  ASSERT_FALSE(fresh.empty());
  // The folder existed with the default 0755: it is tightened too.
  struct stat st {};
  ASSERT_EQ(::stat((dir / fresh).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(dir / fresh);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[app\] \[startup\] hello)")))
      << line;
}

TEST_F(RotationTest, NewLogFolderIsPrivate) {
  const fs::path logs = dir / "app" / "logs";
  ASSERT_TRUE(initIn(logs.string()).ok());
  log::Log("[startup] hello");
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_EQ(files, 1);
}

TEST_F(RotationTest, UnwritableDirectoryFailsAndLeavesTheLoggerAlone) {
  auto before = log::Output();
  auto st = initIn("/proc/tavrio-no-such/logs");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(log::Output(), before);
  EXPECT_EQ(log::Prefix(), "");
}

TEST_F(RotationTest, RotateOnMissingDirectoryFails) {
  EXPECT_FALSE(rotate((dir / "missing").string(), 5).ok());
  EXPECT_TRUE(rotate(dir.string(), 5).ok());
}

}  // namespace
}  // namespace tavrio::logger
