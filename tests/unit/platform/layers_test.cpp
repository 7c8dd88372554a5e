// The platform layers every target implements, checked through their
// interfaces alone so the same cases run on Linux and on Windows: files
// replaced atomically, folders, the per-user folders, waiting for a process
// by id, the single-instance lock and the device identifier's store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/atomic_file.h"
#include "platform/device_id_store.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process_wait.h"
#include "support/child_process.h"

namespace tavrio::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A name no other test process uses at the same time.
std::string uniqueName(const std::string& what) {
  return "tavrio-test-" + what + "-" + std::to_string(testing::OwnPid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / uniqueName("files");
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  // Everything in the folder but `keep`.
  std::vector<std::string> othersThan(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(FolderTest, WriteFileAtomicReplacesWholeContentAndLeavesNoSibling) {
  const std::string target = path("data.json");
  const std::string big(300000, 'b');
  for (const std::string& content : {std::string("first"), big, std::string("")}) {
    ASSERT_TRUE(WriteFileAtomic(target, content, 0600).ok());
    EXPECT_EQ(ReadFile(target).value(), content);
    EXPECT_TRUE(othersThan("data.json").empty());
  }
}

TEST_F(FolderTest, FailuresNameTheStepAndLeaveTheTargetAlone) {
  // A missing folder: nothing can be made there.
  auto st = WriteFileAtomic(path("missing/data.json"), "x", 0600);
  ASSERT_FALSE(st.ok());
  const auto* e = st.error().Find<FileOpError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, "open");
  EXPECT_EQ(e->path, path("missing/data.json"));
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_EQ(st.error().Text().rfind("open " + path("missing/data.json") + ": ", 0), 0u) << st.error().Text();

  // A folder where the file should be: the folder stays, no sibling stays.
  fs::create_directory(path("taken"));
  std::ofstream(path("taken/inside")) << "kept";
  ASSERT_FALSE(WriteFileAtomic(path("taken"), "x", 0600).ok());
  EXPECT_TRUE(fs::is_directory(path("taken")));
  EXPECT_EQ(ReadFile(path("taken/inside")).value(), "kept");
  EXPECT_TRUE(othersThan("taken").empty());

  auto r = ReadFile(path("absent"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Find<FileOpError>()->op, "open");
}

TEST_F(FolderTest, MakeDirsMakesEveryLevelOnce) {
  ASSERT_TRUE(MakeDirs(path("a/b/c"), 0700).ok());
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(MakeDirs(path("a/b/c"), 0700).ok());    // existing
  EXPECT_TRUE(MakeDirs(path("a//b/d/"), 0700).ok());  // doubled and trailing separators
  EXPECT_TRUE(fs::is_directory(path("a/b/d")));
  EXPECT_TRUE(MakePrivateDirs(path("private/logs")).ok());
  EXPECT_TRUE(fs::is_directory(path("private/logs")));

  std::ofstream(path("file")) << "x";
  auto st = MakeDirs(path("file"), 0700);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Find<FileOpError>()->op, "mkdir");
  EXPECT_FALSE(MakeDirs("", 0700).ok());
}

TEST_F(FolderTest, PrivateAppendKeepsWhatWasThere) {
  const std::string log = path("log.txt");
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = OpenPrivateAppend(log);
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    EXPECT_EQ(WriteFull(fd->Get(), line), 0);
  }
  EXPECT_EQ(ReadFile(log).value(), "one\ntwo\n");
  auto missing = OpenPrivateAppend(path("missing/log.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(PathsTest, PerUserFoldersAreAbsolute) {
  // The data folders are made by their users when first needed; the home
  // and temporary folders are there already.
  for (const std::string& p : {DataHome(), StateHome(), ConfigHome(), DesktopDir()}) {
    EXPECT_TRUE(fs::path(p).is_absolute()) << p;
  }
  for (const std::string& p : {TempDir(), HomeDir(), RuntimeDir()}) {
    EXPECT_TRUE(fs::path(p).is_absolute()) << p;
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  auto runtime = PrivateRuntimeDir();
  ASSERT_TRUE(runtime.ok()) << runtime.error().Text();
  EXPECT_TRUE(fs::is_directory(*runtime));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  EXPECT_TRUE(fs::is_regular_file(*exe)) << *exe;
  EXPECT_NE(fs::path(*exe).filename().string().find("platform_layers_test"), std::string::npos) << *exe;
}

TEST(ProcessWaitTest, OutcomeByProcess) {
  testing::ChildProcess child;
  ASSERT_GT(child.Pid(), 0);
  // An ended child is seen as ended (at once, or as soon as it ends).
  EXPECT_EQ(WaitForProcessExit(child.Pid(), 60s), ProcessWait::Exited);
  // This process does not end while it waits for itself.
  EXPECT_EQ(WaitForProcessExit(testing::OwnPid(), 50ms), ProcessWait::TimedOut);
  // Ids that name no process.
  for (int pid : {0, -1}) EXPECT_EQ(WaitForProcessExit(pid, 50ms), ProcessWait::NotFound) << pid;
}

TEST(InstanceLockTest, OneHolderPerNameUntilReleased) {
  auto dir = PrivateRuntimeDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  const std::string name = uniqueName("lock");
  auto first = AcquireInstanceLock(*dir, name);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_NE(*first, nullptr);

  auto second = AcquireInstanceLock(*dir, name);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, nullptr);
  // Another name is another lock.
  auto other = AcquireInstanceLock(*dir, name + "-other");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, nullptr);

  first->reset();
  auto again = AcquireInstanceLock(*dir, name);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE(*again, nullptr);
}

TEST(DeviceIdStoreTest, SaveLoadRemove) {
  const std::string product = uniqueName("hwid");
  auto none = LoadDeviceId(product);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Find<DeviceIdNotFound>(), nullptr) << none.error().Text();
  EXPECT_TRUE(RemoveDeviceIdKey(product).ok());  // nothing to remove is success

  for (const std::string id : {"0f8fad5b-d9cb-469f-a165-70867728950e", ""}) {
    ASSERT_TRUE(SaveDeviceId(product, id).ok());
    auto got = LoadDeviceId(product);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, id);
  }
  EXPECT_NE(LoadDeviceId(product + "-other").ok(), true);  // per product

  ASSERT_TRUE(RemoveDeviceIdKey(product).ok());
  auto gone = LoadDeviceId(product);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().Find<DeviceIdNotFound>(), nullptr);
}

}  // namespace
}  // namespace tavrio::platform
