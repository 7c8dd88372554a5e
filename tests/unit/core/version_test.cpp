#include "core/version/version.h"

#include <gtest/gtest.h>

namespace tavrio::version {
namespace {

TEST(VersionTest, SplitToInts) {
  struct c {
    std::string in;
    std::vector<long long> out;
  };
  for (const auto& tc : std::vector<c>{{"1.0.0.7", {1, 0, 0, 7}},
                                       {"0.0.0-dev", {0, 0, 0}},
                                       {"1.2-beta3", {1, 2, 3}},
                                       {"1..2", {1, 0, 2}},
                                       {"", {}},
                                       {"v10.20", {10, 20}},
                                       {"1.", {1}}}) {
    EXPECT_EQ(splitToInts(tc.in), tc.out) << tc.in;
  }
}

TEST(VersionTest, CompareVersions) {
  struct c {
    std::string a, b;
    int want;
  };
  for (const auto& tc : std::vector<c>{{"1.0", "1.0.0.0", 0},
                                       {"1.0.0.7", "1.0.0.6", 1},
                                       {"1.0.0.7", "1.0.1", -1},
                                       {"1.10", "1.9", 1},
                                       {"2", "1.99.99", 1},
                                       {"0.0.0-dev", "0.0.0", 0}}) {
    EXPECT_EQ(compareVersions(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    EXPECT_EQ(compareVersions(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
}

TEST(VersionTest, DevelopmentBuilds) {
  for (std::string v : {"", "  ", "0.0.0-dev", "1.2-SNAPSHOT", "DEV"}) EXPECT_TRUE(isDevVersionText(v)) << v;
  for (std::string v : {"1.0.0.7", "2.0"}) EXPECT_FALSE(isDevVersionText(v)) << v;
  EXPECT_EQ(AppVersion(), "1.0.0.7");
  EXPECT_FALSE(IsDevVersion());
  EXPECT_EQ(LocalVersion(), "1.0.0.7");
}

}  // namespace
}  // namespace tavrio::version
