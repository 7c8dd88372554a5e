/*
 * Copies an executable through a temporary sibling and renames it into place. SelfInstall creates
 * the folder, picks the target name and frames the chunk reports of copyFile with 0 and 100
 * percent. The sibling lies in the destination's folder, so the rename stays within one file
 * system and swaps the name atomically, even while the old file is being executed.
 */
#include "core/install/self_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "core/install/install_paths.h"
#include "platform/files.h"

namespace tavrio::install {

Status copyFile(const std::string& source, const std::string& destination, const Progress& progress) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open " + source, errno);
  struct stat st {};
  if (fstat(in.Get(), &st) != 0) return SysError("stat " + source, errno);
  const std::string tmp = destination + ".new";
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out) return SysError("open " + tmp, errno);
  // The sibling goes on every way out but the successful rename.
  bool renamed = false;
  // Holds references, so setting renamed after the rename is enough to disarm it.
  struct removeSibling {
    const std::string& path;
    const bool& done;
    ~removeSibling() {
      if (!done) unlink(path.c_str());
    }
  } guard{tmp, renamed};
  // The mode given to open is cut by the umask and ignored when a leftover sibling already exists,
  // so it is set again here.
  if (fchmod(out.Get(), 0755) != 0) return SysError("chmod " + tmp, errno);
  // A size of 0 turns the chunk reports off and avoids a division by zero. With full reads, a file
  // of 163840 bytes reports 40, 80 and 100.
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<char> buf(65536);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = read(in.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + source, errno);
    if (n == 0) break;
    if (int err = platform::WriteFull(out.Get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return SysError("write " + tmp, err);
    }
    copied += static_cast<uint64_t>(n);
    if (size > 0 && progress) progress("copy", static_cast<double>(copied) / static_cast<double>(size) * 100);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(out.Get()) != 0) return SysError("sync " + tmp, errno);
  // Closed by hand so that a late write error is reported; Release keeps the destructor from
  // closing the descriptor again.
  if (close(out.Release()) != 0) return SysError("close " + tmp, errno);
  if (rename(tmp.c_str(), destination.c_str()) != 0) return SysError("rename " + tmp, errno);
  renamed = true;
  return OK();
}

Result<std::string> SelfInstall(const Progress& progress, const std::string& productName,
                                const Result<std::string>& exePath, const std::string& dataHome) {
  if (!exePath) return Error::Wrap("locate exe", exePath.error());
  if (dataHome.empty()) return Error("XDG_DATA_HOME not set");
  const std::string dir = InstallDir(dataHome, productName);
  if (auto st = platform::MakeDirs(dir, 0700); !st) return Error::Wrap("mkdir install dir", st.error());
  const std::string target = dir + "/" + installedExeName(baseName(*exePath));
  auto report = [&](double p) {
    if (progress) progress("copy", p);
  };
  report(0);
  if (auto st = copyFile(*exePath, target, progress); !st) return Error::Wrap("copy exe", st.error());
  report(100);
  return target;
}

}  // namespace tavrio::install
