/*
 * Exercises the self-install run from start to end: copying the program, writing the removal entry
 * and shortcut, and launching the installed copy. Each test sets up a temporary home and an
 * installApp, whose shell records the events and whose process ending is only noted. The install
 * goes on after StartInstallIfNeeded returns, so tests poll for a recorded ending, or for the
 * installing flag to drop, before they look at the results. Copying onto a full disk and
 * refreshing the entry at startup are called directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "core/install/desktop_entry.h"
#include "core/install/install_paths.h"
#include "core/install/removal_entry.h"
#include "core/install/self_install.h"
#include "core/install/shortcut.h"
#include "install_app.h"
#include "support/private_mounts.h"
#include "support/wait_until.h"

namespace tavrio::core {
namespace {

using namespace std::chrono_literals;
using testing::TestHome;

// "update_progress" events as (stage, percent) pairs, in order.
std::vector<std::pair<std::string, double>> progressOf(const std::vector<std::string>& events) {
  std::vector<std::pair<std::string, double>> out;
  const std::string name = "update_progress";
  for (const auto& e : events) {
    // Events are stored as the name with the JSON array right behind it, so the prefix selects the
    // event and the rest can be parsed as it stands.
    if (e.compare(0, name.size(), name) != 0) continue;
    auto v = nlohmann::json::parse(e.substr(name.size()));
    out.emplace_back(v[0].get<std::string>(), v[1].get<double>());
  }
  return out;
}

TEST(SelfInstallTest, InstallsFromDownloadsWithStagesInOrderAndLaunchesTheInstalledCopy) {
  TestHome home;
  const std::string product = TestHome::UniqueName("tvinst");
  // Above 64 KiB so the copy reports several chunks; the "-dev" name
  // installs without the suffix.
  const std::string downloaded = home.downloads() + "/" + product + "-dev";
  TestHome::CopyFakeProduct(downloaded, std::string(300 * 1024, 'x'));
  // Set before the install starts, so that the launched copy inherits it and writes its arguments
  // to this log.
  setenv("FAKE_PRODUCT_LOG", home.logFile().c_str(), 1);
  auto app = std::make_shared<installApp>(product, home, downloaded);

  ASSERT_TRUE(app->StartInstallIfNeeded());
  EXPECT_TRUE(app->StartInstallIfNeeded()) << "a second call while installing answers true";
  const std::string installed = install::InstallDir(home.dataHome(), product) + "/" + product;
  // A recorded ending marks a successful run. The events and files are read straight afterwards,
  // so they must all be complete before the ending is requested.
  ASSERT_TRUE(testing::WaitUntil([&] { return !app->endings().empty(); }, 20s));
  EXPECT_EQ(app->endings(), std::vector<std::chrono::milliseconds>{500ms}) << "one task only";

  auto stages = progressOf(app->recorder->events());
  // This also guards the calls to front and the indexing below, which need a filled list.
  ASSERT_GE(stages.size(), 8u);
  EXPECT_EQ(stages.front(), std::make_pair(std::string("copy"), 0.0));
  size_t i = 1;
  double last = 0;
  for (; i < stages.size() && stages[i].first == "copy"; ++i) {
    // Percentages may repeat but must never fall.
    EXPECT_GE(stages[i].second, last);
    last = stages[i].second;
  }
  // The added 300 KiB alone need five chunks of 64 KiB, since 300 / 64 is about 4.7. Together with
  // the opening report of 0 that makes at least six.
  EXPECT_GE(i, 6u) << "rising percentages per 64 KiB chunk";
  EXPECT_EQ(last, 100);
  std::vector<std::pair<std::string, double>> finalize(stages.begin() + static_cast<long>(i), stages.end());
  EXPECT_EQ(finalize, (std::vector<std::pair<std::string, double>>{{"finalize", 30}, {"finalize", 60}, {"finalize", 100}}));

  EXPECT_EQ(testing::ReadAll(installed), testing::ReadAll(downloaded));
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The copy is written under the .new name first, and that name must be gone once the install is
  // done.
  EXPECT_FALSE(testing::Exists(installed + ".new"));
  const std::string entry = testing::ReadAll(install::RemovalEntryPath(home.dataHome(), product));
  EXPECT_EQ(install::ReadValue(entry, "X-InstallLocation"), install::dirName(installed));
  const std::string shortcut = install::ShortcutPath(home.desktop(), product);
  ASSERT_EQ(stat(shortcut.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_NE(testing::ReadAll(shortcut).find("\nExec=" + install::ExecValue({installed}) + "\n"), std::string::npos);

  // The installed copy really ran, told to wait for this process.
  const std::string want = product + "|--wait-pid " + std::to_string(getpid());
  // The installed copy is a separate process and may write its line later than the ending was
  // recorded, so the log is polled. Only the start of the line is compared.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& l : home.LogLines()) {
          if (l.rfind(want, 0) == 0) return true;
        }
        return false;
      },
      20s));
}

TEST(SelfInstallTest, NothingToDoWhenInstalledOrADevelopmentBuild) {
  TestHome home;
  const std::string product = TestHome::UniqueName("tvinst");
  const std::string installed = install::InstallDir(home.dataHome(), product) + "/" + product;
  TestHome::CopyFakeProduct(installed);
  const std::string downloaded = home.downloads() + "/" + product;
  TestHome::CopyFakeProduct(downloaded);
  struct c {
    std::string exe, version;
    bool enabled;
  };
  // The first row is refused for its location, the next three for their version and the last for
  // the switch. These last four use the downloaded program, whose location alone would allow an
  // install.
  for (const auto& tc : std::vector<c>{{installed, "1.0.0.7", true},
                                       {downloaded, "1.0.0-dev", true},
                                       {downloaded, "2.0-SNAPSHOT", true},
                                       {downloaded, " ", true},
                                       {downloaded, "1.0.0.7", false}}) {
    auto app = std::make_shared<installApp>(product, home, tc.exe);
    app->version = tc.version;
    app->selfInstall = tc.enabled;
    EXPECT_FALSE(app->StartInstallIfNeeded()) << tc.exe << " " << tc.version;
    // A refused start must also stay silent, with no progress or error event.
    EXPECT_TRUE(app->recorder->events().empty());
  }
}

TEST(SelfInstallTest, FailedCopyReportsAndMayBeRetried) {
  TestHome home;
  const std::string product = TestHome::UniqueName("tvinst");
  auto app = std::make_shared<installApp>(product, home, home.downloads() + "/missing");
  ASSERT_TRUE(app->StartInstallIfNeeded());
  // A failed run never asks for the process to end, so the wait is for the installing flag
  // instead.
  ASSERT_TRUE(testing::WaitUntil([&] { return !app->isInstalling(); }, 20s));
  auto events = app->recorder->events();
  ASSERT_FALSE(events.empty());
  // The text after "open " is left unchecked, and the message has to be the last event of the run.
  EXPECT_EQ(events.back().rfind("install_error[\"copy exe: open ", 0), 0u) << events.back();
  EXPECT_TRUE(app->endings().empty());
  EXPECT_TRUE(app->StartInstallIfNeeded()) << "a failed run lets the page ask again";
  // The second run uses the test home through a reference, so it has to finish before the home is
  // destroyed.
  ASSERT_TRUE(testing::WaitUntil([&] { return !app->isInstalling(); }, 20s));
}

TEST(SelfInstallTest, FullDiskLeavesNoPartialFileUnderAnyName) {
  TestHome home;
  const std::string source = home.downloads() + "/big";
  // 2 MiB cannot fit into the 512 KiB file system mounted below, so the copy runs out of space
  // partway.
  std::ofstream(source, std::ios::binary) << std::string(2 * 1024 * 1024, 'z');
  const std::string target = home.root() + "/small";
  std::filesystem::create_directories(target);
  std::string mountErr;
  Status copied = OK();
  std::string failure = testing::InPrivateMounts([&] {
    mountErr = testing::MountSmallTmpfs(target, 512 * 1024);
    if (!mountErr.empty()) return;
    // An existing program is put there first, to show that a failed copy does not touch it.
    std::ofstream(target + "/prog", std::ios::binary) << "old";
    copied = install::copyFile(source, target + "/prog", nullptr);
    EXPECT_EQ(testing::ReadAll(target + "/prog"), "old") << "the old file stays whole";
    EXPECT_FALSE(testing::Exists(target + "/prog.new"));
  });
  // Where private mounts are not possible the copy never ran and copied still holds its initial
  // OK, so the skip has to come before the check that it failed.
  if (!failure.empty() || !mountErr.empty()) GTEST_SKIP() << failure << mountErr;
  ASSERT_FALSE(copied.ok());
  // The error has to name the write, which tells a full disk apart from a file that could not be
  // opened.
  EXPECT_NE(copied.error().Text().find("write"), std::string::npos) << copied.error().Text();
}

TEST(SelfInstallTest, StartupRefreshesTheEntryOfAnInstalledCopyKeepingItsDate) {
  TestHome home;
  const std::string product = TestHome::UniqueName("tvinst");
  const std::string installed = install::InstallDir(home.dataHome(), product) + "/" + product;
  TestHome::CopyFakeProduct(installed);
  const std::string path = install::RemovalEntryPath(home.dataHome(), product);
  std::filesystem::create_directories(home.dataHome() + "/applications");
  // The old entry has a date and an outdated version. The refresh must keep the first, 20240229,
  // and replace the second, 0.9, with the app's 1.0.0.7.
  std::ofstream(path) << "[Desktop Entry]\nX-InstallDate=20240229\nX-DisplayVersion=0.9\n";
  // Running from the installed path is what makes the refresh apply to this app.
  auto app = std::make_shared<installApp>(product, home, installed);
  app->registerRemovalEntryIfInstalled();
  const std::string text = testing::ReadAll(path);
  EXPECT_EQ(install::ReadValue(text, "X-InstallDate"), "20240229");
  EXPECT_EQ(install::ReadValue(text, "X-DisplayVersion"), "1.0.0.7");
}

}  // namespace
}  // namespace tavrio::core
