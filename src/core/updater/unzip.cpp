/*
 * Unpacks a ZIP archive entry by entry through libzip. For each index, entryAt gathers name, kind
 * and permissions, and extractFile checks the resulting path before it creates anything.
 * Extraction stops at the first error and leaves earlier entries on disk, so removing them is up
 * to the caller, as Prepare does.
 */
#include "core/updater/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "platform/files.h"

namespace tavrio::updater {

namespace fs = std::filesystem;

// Borrows the archive handle, so an entry is usable only while the archive stays open.
struct zipEntry {
  zip_t* archive;
  zip_uint64_t index;
  std::string name;
  bool isDir;
  bool isSymlink;
  mode_t mode;  // permission bits
};

namespace {

Error zipError(const std::string& what, zip_t* z) { return Error(what + ": " + zip_strerror(z)); }

Result<zipEntry> entryAt(zip_t* z, zip_uint64_t i) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, i, 0, &st) != 0) return zipError("read entry", z);
  zipEntry e{z, i, st.name ? st.name : "", false, false, 0644};
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, with type
    // and permissions.
    const mode_t unixMode = static_cast<mode_t>(attr >> 16);
    if (S_ISLNK(unixMode)) e.isSymlink = true;
    if (S_ISDIR(unixMode)) e.isDir = true;
    // The mask drops group and other write: 0777 becomes 0755 and 0664 becomes 0644. An entry with
    // no permission bits keeps the default 0644.
    if (unixMode & 0777) e.mode = unixMode & 0755;
  }
  // ZIP marks folders by a trailing slash, which also covers archives without Unix modes.
  if (!e.name.empty() && e.name.back() == '/') e.isDir = true;
  return e;
}

}  // namespace

Status extractFile(const zipEntry& entry, const std::string& dir) {
  const fs::path base = fs::path(dir).lexically_normal();
  // Joining an absolute name replaces the base, and normalising resolves "..". With the base
  // "/s/payload", "/etc/x" stays "/etc/x" and "../x" becomes "/s/x", so both fail the prefix test
  // below.
  const fs::path target = (base / entry.name).lexically_normal();
  std::string baseText = base.string();
  // The closing slash makes the prefix end at a folder boundary; without it "/s/payload2/x" would
  // pass as inside "/s/payload".
  if (baseText.empty() || baseText.back() != '/') baseText += '/';
  std::string targetText = target.string();
  if (entry.isDir && targetText + "/" == baseText) return OK();  // the folder itself ("./")
  if (targetText.size() <= baseText.size() || targetText.compare(0, baseText.size(), baseText) != 0) {
    return Error("illegal file path: " + targetText);
  }
  // A link could lead later entries out of the folder although their names pass the text check.
  if (entry.isSymlink) return Error("symbolic link in update archive: " + targetText);
  if (entry.isDir) return platform::MakeDirs(targetText, 0755);
  if (auto st = platform::MakeDirs(target.parent_path().string(), 0755); !st) return st;

  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(entry.archive, entry.index, 0), zip_fclose);
  if (!in) return zipError("open " + entry.name, entry.archive);
  UniqueFd out(open(targetText.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, entry.mode));
  if (!out) return SysError("open " + targetText, errno);
  // The umask narrows the mode given to open, and open ignores it for an existing file; fchmod
  // sets it exactly in both cases.
  if (fchmod(out.Get(), entry.mode) != 0) return SysError("chmod " + targetText, errno);
  std::vector<char> buf(65536);
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Error("read " + entry.name + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    if (int err = platform::WriteFull(out.Get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return SysError("write " + targetText, err);
    }
  }
  // Closed explicitly because a write error may show up only here.
  if (close(out.Release()) != 0) return SysError("close " + targetText, errno);
  return OK();
}

Status unzip(const std::string& archive, const std::string& dir, const install::Progress& progress) {
  int err = 0;
  // zip_discard closes the archive without writing changes back, which is all a read-only use
  // needs.
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(archive.c_str(), ZIP_RDONLY, &err), zip_discard);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // The text is copied into the Error before the libzip error object is released.
    Error e("open " + archive + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  auto report = [&](double p) {
    if (progress) progress("extract", p);
  };
  report(0);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = entryAt(z.get(), static_cast<zip_uint64_t>(i));
    if (!entry) return entry.error();
    if (auto st = extractFile(*entry, dir); !st) return st;
    // With four entries the first reports 25. An empty archive skips the loop and reports just 0
    // and 100.
    report(static_cast<double>(i + 1) / static_cast<double>(count) * 100);
  }
  report(100);
  return OK();
}

}  // namespace tavrio::updater
