// Whole-file reads and folder creation: contents, the step and errno of
// each failure, modes, and what stands in the way.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavrio::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tavrio-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadFile) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(path("big"), std::ios::binary) << big;
  std::ofstream(path("empty"));
  EXPECT_EQ(ReadFile(path("big")).value(), big);
  EXPECT_EQ(ReadFile(path("empty")).value(), "");

  struct Case {
    std::string path;
    const char* op;
    int err;
  } cases[] = {
      {path("missing"), "open", ENOENT},
      {path("big/below"), "open", ENOTDIR},
      {dir_, "read", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadFile(c.path);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().Find<FileOpError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op, c.op);
    EXPECT_EQ(e->err, c.err);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(r.error().Text(), std::string(c.op) + " " + c.path + ": " + std::strerror(c.err));
    EXPECT_EQ(IsNotExist(r.error()), c.err == ENOENT);
  }
}

TEST_F(FilesTest, MakeDirs) {
  const mode_t saved = ::umask(022);
  // Every missing level is made with the mode; what exists keeps its own.
  ASSERT_EQ(::mkdir(path("old").c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(path("old/a/b/c"), 0700).ok());
  EXPECT_EQ(modeOf(path("old")), 0755u);
  EXPECT_EQ(modeOf(path("old/a")), 0700u);
  EXPECT_EQ(modeOf(path("old/a/b/c")), 0700u);
  // The umask narrows the mode, as mkdir's does.
  ASSERT_TRUE(MakeDirs(path("wide"), 0777).ok());
  EXPECT_EQ(modeOf(path("wide")), 0755u);
  // Existing folders, a trailing slash and doubled slashes are fine.
  EXPECT_TRUE(MakeDirs(path("old/a/b/c"), 0700).ok());
  EXPECT_TRUE(MakeDirs(path("old//a/b/"), 0700).ok());
  ::umask(saved);

  std::ofstream(path("file")) << "x";
  struct Case {
    std::string path;
    std::string failing;  // the part the error names
    int err;
  } cases[] = {
      {path("file"), path("file"), ENOTDIR},              // a file where the folder should be
      {path("file/below"), path("file/below"), ENOTDIR},  // a file above it
      {"", "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = MakeDirs(c.path, 0700);
    ASSERT_FALSE(st.ok());
    const auto* e = st.error().Find<FileOpError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op, "mkdir");
    EXPECT_EQ(e->err, c.err);
    EXPECT_EQ(e->path, c.failing);
  }
}

}  // namespace
}  // namespace tavrio::platform
