/*
 * Runs the fake product's uninstall command as a real child process against a freshly installed
 * copy and checks what is left on disk. Each test builds a profile, installs into it, starts the
 * command from the downloads folder and reads its output through a pipe or a pseudo-terminal. The
 * command's exit does not mark the end of the work: the install folder may vanish later, so its
 * removal is waited for, while the entry, shortcut and identifier are checked at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include "core/install/install_paths.h"
#include "core/install/removal_entry.h"
#include "core/install/shortcut.h"
#include "platform/processes.h"
#include "support/wait_until.h"
#include "test_home.h"

namespace tavrio::install {
namespace {

using namespace std::chrono_literals;
using testing::TestHome;

// An installed product in a test profile: the program, user data, the
// removal entry, the shortcut and the device identifier.
struct installed {
  // The unique product name doubles as the executable's name, so looking up processes by image
  // finds this test's copies and not those of a parallel run.
  explicit installed(TestHome& home) : home(home), product(TestHome::UniqueName("tvrm")) {
    dir = InstallDir(home.dataHome(), product);
    exe = dir + "/" + product;
    TestHome::CopyFakeProduct(exe);
    std::ofstream(dir + "/userdata.json") << "{}";
    EXPECT_TRUE(RegisterUninstall(home.dataHome(), product, "1.0.0.7", dir, exe).ok());
    EXPECT_TRUE(CreateDesktopShortcut(home.desktop(), product, exe).ok());
    std::filesystem::create_directories(home.configHome() + "/" + product);
    std::ofstream(hwid()) << "id";
  }
  std::string hwid() const { return home.configHome() + "/" + product + "/hwid"; }
  std::string entry() const { return RemovalEntryPath(home.dataHome(), product); }
  std::string shortcut() const { return ShortcutPath(home.desktop(), product); }
  bool allStay() const {
    return testing::Exists(exe) && testing::Exists(entry()) && testing::Exists(shortcut()) && testing::Exists(hwid());
  }
  // Runs "NAME uninstall PRODUCT [--silent]" from outside the install folder.
  pid_t run(bool silent, int stdinFd, int outFd) {
    // The runner has the same file name as the installed program but lies in another folder, so
    // the install folder can go while it runs.
    const std::string runner = home.downloads() + "/" + product;
    TestHome::CopyFakeProduct(runner);
    std::vector<std::string> argv{runner, "uninstall", product};
    if (silent) argv.push_back("--silent");
    return testing::Spawn(argv, home.Env(), stdinFd, outFd);
  }
  std::vector<std::string> removalFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.tempDir())) {
      if (e.path().filename().string().rfind("awg-uninstall-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  TestHome& home;
  std::string product, dir, exe;
};

// Returns only at end of file, that is when every write end is closed. Callers must close their
// own copy of the write end first, or this would block forever.
std::string readOutput(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(UninstallTest, SilentRemovalEndsASecondCopyAndDeletesTheFolderAfterIt) {
  TestHome home;
  installed app(home);
  const pid_t second = testing::Spawn({app.exe, "--sleep"}, home.Env());
  // The second copy must be visible as a process before the removal starts, or there might be
  // nothing yet to end.
  ASSERT_TRUE(testing::WaitUntil([&] { return platform::ProcessesOfImage(app.product).size() == 1; }, 20s));

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t runner = app.run(true, -1, out[1]);
  close(out[1]);
  const std::string log = readOutput(out[0]);
  close(out[0]);
  EXPECT_EQ(testing::WaitExit(runner), 0) << log;
  EXPECT_EQ(testing::WaitExit(second), 0) << "ended by SIGTERM, cleanly";
  EXPECT_NE(log.find("[uninstall] start product=" + app.product + " silent=true"), std::string::npos) << log;
  EXPECT_NE(log.find("[uninstall] done, terminating"), std::string::npos) << log;
  EXPECT_EQ(log.find("remove shortcut"), std::string::npos) << log;

  EXPECT_FALSE(testing::Exists(app.entry()));
  EXPECT_FALSE(testing::Exists(app.shortcut()));
  EXPECT_FALSE(testing::Exists(app.hwid()));
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::Exists(app.dir); }, 30s));
  const auto lines = home.LogLines();
  ASSERT_FALSE(lines.empty());
  // The running copy logs whether its folder still exists as it exits; this being the last line
  // shows that the deletion came after it.
  EXPECT_EQ(lines.back(), app.product + "|exiting folder=yes") << "the folder outlived the running copy";
  EXPECT_TRUE(testing::WaitUntil([&] { return app.removalFolders().empty(); }, 30s));
  // The profile's path contains $(touch PWNED), so a shell that expanded it would leave this file
  // in its working directory. Both the root and the test's own directory are checked.
  EXPECT_FALSE(testing::Exists(home.root() + "/PWNED"));
  EXPECT_FALSE(testing::Exists("PWNED"));
}

TEST(UninstallTest, AsksOnTheTerminal) {
  struct c {
    std::string answer;
    bool removed;
  };
  // Only an explicit yes, in English or Russian, removes anything; a bare newline and end of input
  // both count as no.
  for (const auto& tc : std::vector<c>{{"y\n", true}, {"да\n", true}, {"n\n", false}, {"\n", false}, {"", false}}) {
    SCOPED_TRACE(tc.answer);
    TestHome home;
    installed app(home);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const pid_t runner = app.run(false, slave, slave);
    close(slave);
    // The question comes first; the answer follows it.
    std::string shown;
    char buf[1024];
    while (shown.find("[y/N]") == std::string::npos) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(shown.find("Remove " + app.product + "?"), std::string::npos) << shown;
    if (tc.answer.empty()) {
      // A terminal in line mode turns Ctrl-D on an empty line into a read of zero bytes, which the
      // child sees as end of input.
      ASSERT_EQ(write(master, "\x04", 1), 1);  // end of input
    } else {
      ASSERT_EQ(write(master, tc.answer.data(), tc.answer.size()), static_cast<ssize_t>(tc.answer.size()));
    }
    // Keeps emptying the terminal while the child finishes, since a full buffer would block its
    // writes and WaitExit() would never return.
    std::thread drain([master] {
      char b[1024];
      while (read(master, b, sizeof b) > 0) {
      }
    });
    EXPECT_EQ(testing::WaitExit(runner), 0);
    close(master);
    drain.join();
    if (tc.removed) {
      EXPECT_FALSE(testing::Exists(app.entry()));
      EXPECT_TRUE(testing::WaitUntil([&] { return !testing::Exists(app.dir); }, 30s));
    } else {
      EXPECT_TRUE(app.allStay());
      EXPECT_TRUE(app.removalFolders().empty());
    }
  }
}

TEST(UninstallTest, WithoutDisplayOrTerminalTheRemovalIsRefused) {
  TestHome home;
  installed app(home);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Passing -1 gives the child /dev/null as stdin and Env() removes the display, so there is
  // nowhere to ask. The command must fail with 1 and mention the flag that skips the question.
  const pid_t runner = app.run(false, -1, out[1]);
  close(out[1]);
  const std::string log = readOutput(out[0]);
  close(out[0]);
  EXPECT_EQ(testing::WaitExit(runner), 1);
  EXPECT_NE(log.find("--silent"), std::string::npos) << log;
  EXPECT_TRUE(app.allStay());
}

}  // namespace
}  // namespace tavrio::install
