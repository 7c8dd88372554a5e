/*
 * Checks how desktop entry text is escaped, quoted and read back, how install paths are judged,
 * and how the removal entry is written and deleted. The first tests work on strings alone. The
 * later ones use a temporary home folder and real files, and read the written entry back with the
 * same ReadValue that the string tests cover.
 */
#include "core/install/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/install/install_paths.h"
#include "core/install/removal_entry.h"
#include "test_home.h"

namespace tavrio::install {
namespace {

TEST(DesktopEntryTest, ValuesReadBackAsWritten) {
  for (const std::string v : {"plain", " leading space", "it's \"quoted\"", "a\\b", "two\nlines\tand\rreturn",
                              "$(touch x) `y` 100%", ""}) {
    // The same key is planted in a second group, so a reader that ignores group borders could
    // return the wrong value.
    const std::string text = "[Desktop Entry]\nOther=1\nKey=" + EscapeValue(v) + "\n[Other Group]\nKey=wrong\n";
    EXPECT_EQ(ReadValue(text, "Key"), v) << v;
    // A raw newline would cut the value short and turn its remainder into a separate line of the
    // file.
    EXPECT_EQ(EscapeValue(v).find('\n'), std::string::npos);
  }
  EXPECT_EQ(ReadValue("[Desktop Entry]\nKeyLonger=1\n", "Key"), "");
}

TEST(DesktopEntryTest, ExecQuotesEveryArgumentForTheLauncher) {
  struct c {
    std::vector<std::string> args;
    std::string want;  // as it stands in the file
  };
  // Two layers of escaping add up. Inside the quotes a dollar sign gets one backslash, then the
  // file format doubles each backslash, giving two. A single backslash thus grows to two and then
  // to four. A percent sign is doubled because it would otherwise start a field code.
  for (const auto& tc : std::vector<c>{
           {{"/opt/t/tavrio"}, R"("/opt/t/tavrio")"},
           {{"/h/it's a dir/tavrio", "--uninstall"}, R"("/h/it's a dir/tavrio" "--uninstall")"},
           {{"/h/$(x)/a\"b`c"}, R"("/h/\\$(x)/a\\"b\\`c")"},
           {{"/h/back\\slash"}, R"("/h/back\\\\slash")"},
           {{"/h/100%"}, R"("/h/100%%")"},
       }) {
    EXPECT_EQ(ExecValue(tc.args), tc.want);
  }
}

TEST(InstallPathsTest, DevSuffixIsDroppedOnlyWhenExact) {
  struct c {
    std::string in, want;
  };
  // Only one suffix is dropped, in exactly this case and with its hyphen.
  for (const auto& tc : std::vector<c>{{"tavrio-dev", "tavrio"},
                                       {"tavrio", "tavrio"},
                                       {"tavrio-DEV", "tavrio-DEV"},
                                       {"tavrio-dev-dev", "tavrio-dev"},
                                       {"-dev", ""},
                                       {"tavriodev", "tavriodev"}}) {
    EXPECT_EQ(installedExeName(tc.in), tc.want) << tc.in;
  }
}

TEST(InstallPathsTest, InstalledMeansRunningFromTheProductFolder) {
  testing::TestHome home;
  const std::string dir = InstallDir(home.dataHome(), "tv");
  std::filesystem::create_directories(dir);
  // The link gives the data folder a second path, so comparing the paths as plain text would not
  // be enough.
  std::filesystem::create_symlink(home.dataHome(), home.root() + "/data-link");
  EXPECT_TRUE(IsInstalledInAppData(dir + "/tavrio", home.dataHome(), "tv"));
  EXPECT_TRUE(IsInstalledInAppData(dir + "/tavrio", home.root() + "/data-link", "tv"));
  EXPECT_FALSE(IsInstalledInAppData(home.downloads() + "/tavrio", home.dataHome(), "tv"));
  // The program must lie directly in the product folder; a subfolder does not count.
  EXPECT_FALSE(IsInstalledInAppData(dir + "/sub/tavrio", home.dataHome(), "tv"));
  EXPECT_FALSE(IsInstalledInAppData(Error("no exe"), home.dataHome(), "tv"));
  EXPECT_FALSE(IsInstalledInAppData(dir + "/tavrio", "", "tv"));
}

TEST(RemovalEntryTest, CarriesTheRemovalFactsAndKeepsTheFirstInstallDate) {
  testing::TestHome home;
  const std::string dir = InstallDir(home.dataHome(), "tv");
  std::filesystem::create_directories(dir);
  const std::string exe = dir + "/tv";
  testing::TestHome::CopyFakeProduct(exe);
  const std::string path = RemovalEntryPath(home.dataHome(), "tv");

  struct c {
    std::string before;  // existing entry, "" for none
    bool keepsDate;
  };
  // A date already in the entry survives a new registration, but a date key without a value is
  // treated like no date and gets a new one.
  for (const auto& tc : std::vector<c>{{"", false},
                                       {"[Desktop Entry]\nX-InstallDate=20200101\n", true},
                                       {"[Desktop Entry]\nX-InstallDate=\n", false}}) {
    std::filesystem::remove(path);
    if (!tc.before.empty()) {
      std::filesystem::create_directories(home.dataHome() + "/applications");
      std::ofstream(path) << tc.before;
    }
    ASSERT_TRUE(RegisterUninstall(home.dataHome(), "tv", "1.0.0.7", dir, exe).ok());
    const std::string text = testing::ReadAll(path);
    const std::string date = ReadValue(text, "X-InstallDate");
    if (tc.keepsDate) {
      EXPECT_EQ(date, "20200101");
    } else {
      EXPECT_EQ(date.size(), 8u);
      EXPECT_NE(date, "20200101");
    }
    EXPECT_EQ(ReadValue(text, "X-DisplayName"), "tv");
    EXPECT_EQ(ReadValue(text, "X-DisplayVersion"), "1.0.0.7");
    EXPECT_EQ(ReadValue(text, "X-InstallLocation"), dir);
    EXPECT_EQ(ReadValue(text, "X-DisplayIcon"), exe + ",0");
    // The expected text has a backslash before the first dollar sign of the path, so the test
    // home's path must contain one; without it substr would throw. There is one backslash and not
    // two because ReadValue has already undone the file's own escaping.
    EXPECT_EQ(ReadValue(text, "X-UninstallString"), "\"" + exe.substr(0, exe.find('$')) + "\\" + exe.substr(exe.find('$')) + "\" \"--uninstall\"");
    EXPECT_EQ(ReadValue(text, "X-NoModify"), "1");
    // The size is in whole KiB, rounded down.
    EXPECT_EQ(std::stoul(ReadValue(text, "X-EstimatedSize")), std::filesystem::file_size(exe) / 1024);
  }
  ASSERT_TRUE(RegisterUninstall(home.dataHome(), "tv", "", dir, exe).ok());
  EXPECT_EQ(testing::ReadAll(path).find("X-DisplayVersion"), std::string::npos);
  EXPECT_FALSE(RegisterUninstall(home.dataHome(), "tv", "1", "", exe).ok());

  ASSERT_TRUE(UnregisterUninstall(home.dataHome(), "tv").ok());
  EXPECT_FALSE(testing::Exists(path));
  EXPECT_TRUE(UnregisterUninstall(home.dataHome(), "tv").ok()) << "a missing entry counts as removed";
}

}  // namespace
}  // namespace tavrio::install
