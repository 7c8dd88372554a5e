#include "core/system/hwid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tavrio::system {
namespace {
namespace fs = std::filesystem;

class HWIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tavrio-hwid-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
  }
  fs::path home;
};

const std::regex kUUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(HWIDTest, FirstCallCreatesAndLaterCallsReturnTheSame) {
  std::string id = GenerateHWID("tavrio");
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
  EXPECT_EQ(GenerateHWID("tavrio"), id);
  struct stat st {};
  ASSERT_EQ(::stat((home / "tavrio" / "hwid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(GenerateHWID("kavund"), id);  // per product
}

TEST_F(HWIDTest, EmptyStoredValueIsReplaced) {
  fs::create_directories(home / "tavrio");
  std::ofstream(home / "tavrio" / "hwid") << "";
  std::string id = GenerateHWID("tavrio");
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
  EXPECT_EQ(*loadHWID("tavrio"), id);
}

TEST_F(HWIDTest, RemoveSucceedsWithOrWithoutKey) {
  auto missing = loadHWID("tavrio");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_TRUE(RemoveHWIDKey("tavrio").ok());
  std::string id = GenerateHWID("tavrio");
  EXPECT_TRUE(RemoveHWIDKey("tavrio").ok());
  EXPECT_FALSE(fs::exists(home / "tavrio"));
  EXPECT_NE(GenerateHWID("tavrio"), id);
}

TEST_F(HWIDTest, UnstorableIdentifierIsFreshEachCall) {
  ::setenv("XDG_CONFIG_HOME", "/proc/tavrio-not-writable", 1);
  std::string a = GenerateHWID("tavrio"), b = GenerateHWID("tavrio");
  EXPECT_TRUE(std::regex_match(a, kUUID4));
  EXPECT_NE(a, b);
}

TEST(UUIDTest, VersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = NewUUID();
    ASSERT_TRUE(std::regex_match(u, kUUID4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavrio::system
