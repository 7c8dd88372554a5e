/*
 * Runs FileStorage on real folders and checks its paths, exact JSON, permission bits, error texts
 * and what is left after a save that fails. The fixture points XDG_DATA_HOME at a fresh folder
 * before it opens the storage and puts the old value back afterwards. User data and preferences
 * live in two files that are saved and loaded separately. The disk-fault test opens its own
 * storage with InFolder, since it has to mount over that folder.
 */
#include "core/storage/file_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/storage/path_error.h"
#include "platform/files.h"
#include "support/private_mounts.h"

namespace tavrio::storage {
namespace {

namespace fs = std::filesystem;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrio-storage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because a later setenv may overwrite the text getenv returned. Leaving the optional
    // empty for an unset variable lets TearDown tell it from one set to an empty text.
    if (old) oldHome = old;
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    auto s = FileStorage::NewFileStorage("tavrio");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    st = *s;
  }
  void TearDown() override {
    if (oldHome) setenv("XDG_DATA_HOME", oldHome->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
  }
  std::string root;
  std::optional<std::string> oldHome;
  std::shared_ptr<FileStorage> st;
};

TEST_F(FileStorageTest, FirstRunReadsNothingAndCreatesNoFile) {
  EXPECT_EQ(st->filePath(), root + "/data/tavrio/userdata.json");
  EXPECT_EQ(st->prefsFilePath(), root + "/data/tavrio/preferences.json");
  auto u = st->Load();
  ASSERT_TRUE(u.ok());
  // A missing file is no error: the Result is ok and holds an empty optional, while missing
  // preferences load as an object that prints as {}.
  EXPECT_FALSE(u->has_value());
  auto p = st->LoadPreferences();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(models::Marshal(p->ToJSON()), "{}");
  // Opening the storage has made the folder by now, and neither load may leave a file in it.
  EXPECT_TRUE(fs::is_empty(root + "/data/tavrio"));
}

TEST_F(FileStorageTest, SaveLoadRoundTripWithExactFileForm) {
  models::UserData u;
  u.Email = "a@b.c";
  u.PublicRequestID = "pr-1";
  u.SimplifiedStatus = "paid";
  u.PaymentLink = "https://pay.example/?a=1&b=2";
  ASSERT_TRUE(st->Save(u).ok());
  EXPECT_EQ(platform::ReadFile(st->filePath()).value_or(""),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"public_request_id\": \"pr-1\",\n"
            "  \"simplified_status\": \"paid\",\n"
            "  \"paid_until\": \"\",\n"
            "  \"payment_link\": \"https://pay.example/?a=1\\u0026b=2\",\n"
            "  \"is_brand_new\": false\n"
            "}");
  auto back = st->Load();
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, u);
  EXPECT_FALSE((*back)->Alias.has_value());
  EXPECT_FALSE((*back)->AutoRenewal.has_value());

  models::Preferences p;
  p.SelectedKeyType = "tavrio";
  // Given in reverse order on purpose: the file must list "a" before "vpn_type".
  p.SettingValues = {{"vpn_type", "vless"}, {"a", "1"}};
  ASSERT_TRUE(st->SavePreferences(p).ok());
  EXPECT_EQ(platform::ReadFile(st->prefsFilePath()).value_or(""),
            "{\n  \"selected_key_type\": \"tavrio\",\n  \"setting_values\": {\n    \"a\": \"1\",\n"
            "    \"vpn_type\": \"vless\"\n  }\n}");
  auto pb = st->LoadPreferences();
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ(*pb, p);
}

TEST_F(FileStorageTest, PermissionsAndNoLeftoverTemporaries) {
  ASSERT_TRUE(st->Save(models::UserData{}).ok());
  // The second save goes over an existing file, so replacing is covered as well as creating.
  ASSERT_TRUE(st->Save(models::UserData{}).ok());
  ASSERT_TRUE(st->SavePreferences(models::Preferences{}).ok());
  struct stat sb {};
  ASSERT_EQ(stat(st->filePath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(st->prefsFilePath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((root + "/data/tavrio").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(root + "/data/tavrio")) {
    (void)e;
    ++files;
  }
  // Three saves must leave exactly two files; a temporary sibling would raise the count.
  EXPECT_EQ(files, 2);
}

TEST_F(FileStorageTest, ErrorsAreReturned) {
  EXPECT_EQ(st->Save(std::nullopt).error().Text(), "userData is nil");
  EXPECT_EQ(st->SavePreferences(std::nullopt).error().Text(), "preferences is nil");

  // Clear removes only the user data, and a second Clear reports the missing file.
  ASSERT_TRUE(st->Save(models::UserData{}).ok());
  ASSERT_TRUE(st->SavePreferences(models::Preferences{}).ok());
  ASSERT_TRUE(st->Clear().ok());
  EXPECT_TRUE(fs::exists(st->prefsFilePath()));
  auto again = st->Clear();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsNotExist(again.error()));
  EXPECT_EQ(again.error().Text(), "remove " + st->filePath() + ": No such file or directory");

  // A damaged file fails to load until a save replaces it.
  std::ofstream(st->filePath()) << "{not json";
  // This is valid JSON, but the setting is a number where a string is needed, so it fails on type
  // and not on syntax.
  std::ofstream(st->prefsFilePath()) << R"({"setting_values": {"a": 1}})";
  EXPECT_FALSE(st->Load().ok());
  EXPECT_FALSE(st->LoadPreferences().ok());
  ASSERT_TRUE(st->Save(models::UserData{}).ok());
  EXPECT_TRUE(st->Load().ok());
}

TEST_F(FileStorageTest, SaveIntoUnwritableFolderFailsAndKeepsOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  models::UserData u;
  u.Email = "old@x";
  ASSERT_TRUE(st->Save(u).ok());
  // Without write permission on the folder no new file can be created in it, although the saved
  // one stays readable.
  chmod((root + "/data/tavrio").c_str(), 0500);
  u.Email = "new@x";
  EXPECT_FALSE(st->Save(u).ok());
  // Write permission has to return before TearDown, which deletes the folder's contents.
  chmod((root + "/data/tavrio").c_str(), 0700);
  EXPECT_EQ((*st->Load())->Email, "old@x");
}

// A full disk or a read-only data folder while saving: the save fails with
// the system's reason, the file saved before stays byte for byte, and no
// temporary sibling is left behind. The faults are real (a small tmpfs, a
// read-only bind mount) inside a mount namespace private to one thread.
TEST_F(FileStorageTest, FullOrReadOnlyDiskKeepsTheOldFilesAndReportsTheError) {
  enum class Fault { kDiskFull, kReadOnly };
  struct Case {
    const char* name;
    Fault fault;
    bool preferences;  // else the user data
    int wantErrno;
  };
  const Case cases[] = {
      {"user data on a full disk", Fault::kDiskFull, false, ENOSPC},
      {"preferences on a full disk", Fault::kDiskFull, true, ENOSPC},
      {"user data in a read-only folder", Fault::kReadOnly, false, EROFS},
      {"preferences in a read-only folder", Fault::kReadOnly, true, EROFS},
  };
  models::UserData oldUser;
  oldUser.Email = "old@example.test";
  oldUser.PublicRequestID = "req-old";
  models::UserData newUser = oldUser;
  newUser.Email = "new@example.test";
  newUser.PaymentLink = "https://pay.example/" + std::string(8192, 'p');  // needs fresh blocks
  models::Preferences oldPrefs;
  oldPrefs.SelectedKeyType = "tavrio";
  oldPrefs.SettingValues = {{"vpn_type", "awg"}};
  models::Preferences newPrefs = oldPrefs;
  newPrefs.SettingValues = {{"vpn_type", "vless"}, {"pad", std::string(8192, 'x')}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root + "/faulty";
    fs::create_directories(dir);
    // The lambda runs inside the private namespace, and a non-empty result means that namespace
    // could not be set up. An ASSERT in it leaves only the lambda, not the test.
    const std::string failure = testing::InPrivateMounts([&] {
      if (c.fault == Fault::kDiskFull) {
        // 64 << 10 is 65536 bytes, enough for the two small files saved first and quick to fill.
        ASSERT_EQ(testing::MountSmallTmpfs(dir, 64 << 10), "");
      }
      // Opened after the mount, so the storage works on the tmpfs and not on the folder beneath
      // it.
      auto made = FileStorage::InFolder(dir);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      auto s = *made;
      ASSERT_TRUE(s->Save(oldUser).ok());
      ASSERT_TRUE(s->SavePreferences(oldPrefs).ok());
      const std::string path = c.preferences ? s->prefsFilePath() : s->filePath();
      const std::string before = platform::ReadFile(path).value_or("");
      // Reading falls back to an empty text, so without this check two failed reads would compare
      // as an unchanged file.
      ASSERT_FALSE(before.empty());

      if (c.fault == Fault::kDiskFull) {
        // Take every free block.
        std::ofstream filler(dir + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes 4096 bytes at a time until the stream fails, which happens once the disk has no
        // room left.
        while (filler.write(block.data(), block.size())) {
        }
      } else {
        // The folder turns read-only only now, because the old files had to be saved into it
        // first.
        ASSERT_EQ(testing::BindReadOnly(dir), "");
      }

      const Status st = c.preferences ? s->SavePreferences(newPrefs) : s->Save(newUser);
      ASSERT_FALSE(st.ok());
      const auto* pe = st.error().Find<PathError>();
      ASSERT_NE(pe, nullptr) << st.error().Text();
      EXPECT_EQ(pe->err, c.wantErrno) << st.error().Text();
      // The error must name the file being saved, not a temporary one used on the way.
      EXPECT_EQ(pe->path, path);
      EXPECT_NE(st.error().Text().find(std::strerror(c.wantErrno)), std::string::npos) << st.error().Text();

      EXPECT_EQ(platform::ReadFile(path).value_or(""), before);
      if (c.preferences) {
        EXPECT_EQ(s->LoadPreferences()->SettingValues, oldPrefs.SettingValues);
      } else {
        EXPECT_EQ((*s->Load())->Email, "old@example.test");
      }
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      }
    });
    // Skips the whole test, since the remaining rows need the same kind of namespace.
    if (!failure.empty()) GTEST_SKIP() << "no private mount namespace here: " << failure;
    fs::remove_all(dir);
  }
}

TEST(FileStorageCreateTest, FailsWhenTheFolderCannotBeCreated) {
  char tmpl[] = "/tmp/tavrio-storage-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::ofstream(root + "/file") << "x";
  // The parent is a regular file, so creating a folder below it fails even for root, and no
  // permission setup is needed.
  auto s = FileStorage::InFolder(root + "/file/tavrio");
  EXPECT_FALSE(s.ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrio::storage
