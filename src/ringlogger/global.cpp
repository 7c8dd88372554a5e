#include "ringlogger/global.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "base/sys_error.h"

namespace tavrio::ringlogger {
namespace {

constexpr size_t kAssemblySize = 503;

// std::streambuf that hands everything to GlobalWrite.
class HookBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      GlobalWrite(std::string_view(&c, 1));
    }
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    GlobalWrite(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
};

// The process log once the ring exists: every line into the ring (which
// stamps its own time) and, dated, to where the log went before (the
// program's log file), so a desktop user's log still says what happened.
class teeWriter final : public log::Writer {
 public:
  teeWriter(std::shared_ptr<log::Writer> ring, std::shared_ptr<log::Writer> before)
      : ring_(std::move(ring)), before_(std::move(before)) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (before_) (void)before_->Write(log::LineStamp() + std::string(bytes));
    return ring_->Write(bytes);
  }

 private:
  std::shared_ptr<log::Writer> ring_, before_;
};

struct GlobalState {
  std::mutex mu;  // guards everything below
  std::shared_ptr<Ringlogger> ring;
  std::string rootOverride;
  std::string root;  // remembered data folder
  char assembly[kAssemblySize] = {};
  size_t fill = 0;
  HookBuf hook;
  std::streambuf* savedCerr = nullptr;
  std::streambuf* savedClog = nullptr;
  std::shared_ptr<log::Writer> savedOutput;
};

GlobalState& state() {
  static GlobalState* s = new GlobalState();  // lives until the process ends
  return *s;
}

Result<std::string> rootDirectoryLocked(GlobalState& s) {
  if (!s.root.empty()) return s.root;
  std::string dir = s.rootOverride;
  if (dir.empty()) {
    dir = geteuid() == 0 ? "/var/lib/amneziawg" : platform::StateHome() + "/amneziawg";
  }
  if (auto st = platform::MakeDirs(dir, 0700); !st) {
    // Something other than a folder at `dir` itself is judged below.
    const auto* e = st.error().Find<platform::FileOpError>();
    if (e->err != ENOTDIR || e->path != dir) return st.error();
  }
  // The folder must sit exactly where it was asked for; links above it (a
  // linked home folder, say) are resolved first, not counted as a jump.
  std::string expected = dir;
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
    if (char* rp = realpath(parent.c_str(), nullptr)) {
      expected = std::string(rp) + (std::string(rp) == "/" ? "" : "/") + dir.substr(slash + 1);
      free(rp);
    }
  }
  struct stat lst {};
  if (lstat(dir.c_str(), &lst) != 0) return Error(fmt::format("stat {}: {}", dir, ErrnoText(errno)));
  if (S_ISLNK(lst.st_mode)) return Error("Data directory is reparse point");
  if (!S_ISDIR(lst.st_mode)) return Error("Data directory is actually a file");
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error(fmt::format("open {}: {}", dir, ErrnoText(errno)));
  char real[PATH_MAX];
  std::string procPath = "/proc/self/fd/" + std::to_string(fd.Get());
  ssize_t n = readlink(procPath.c_str(), real, sizeof real - 1);
  if (n < 0 || std::string(real, static_cast<size_t>(n)) != expected) {
    return Error("Data directory jumped to unexpected location");
  }
  // Only the owner may read the log; a folder made by someone else is taken over.
  int rc = fchmod(fd.Get(), 0700);
  if (rc == 0 && geteuid() == 0) rc = fchown(fd.Get(), 0, 0);
  int e = errno;
  fd.Reset();
  if (rc != 0) return Error(fmt::format("secure {}: {}", dir, ErrnoText(e)));
  s.root = expected;
  return expected;
}

}  // namespace

Result<std::string> RootDirectory() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return rootDirectoryLocked(s);
}

Status InitGlobalLogger(const std::string& tag) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.ring) return OK();
  auto root = rootDirectoryLocked(s);
  if (!root) return root.error();
  auto ring = Ringlogger::Open(*root + "/log.bin", tag);
  if (!ring) return ring.error();
  s.ring = *ring;
  s.savedOutput = log::Output();
  log::SetOutput(std::make_shared<teeWriter>(s.ring, s.savedOutput));
  log::SetTimestamps(false);
  s.savedCerr = std::cerr.rdbuf(&s.hook);
  s.savedClog = std::clog.rdbuf(&s.hook);
  return OK();
}

std::shared_ptr<Ringlogger> Global() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.ring;
}

size_t GlobalWrite(std::string_view bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.ring) return bytes.size();
  const size_t total = bytes.size();
  while (!bytes.empty()) {
    if (s.fill == kAssemblySize) {  // full from an earlier call, and more bytes wait
      (void)s.ring->Write(std::string_view(s.assembly, s.fill));
      s.fill = 0;
    }
    size_t take = std::min(kAssemblySize - s.fill, bytes.size());
    std::string_view piece = bytes.substr(0, take);
    std::memcpy(s.assembly + s.fill, piece.data(), take);
    s.fill += take;
    bytes.remove_prefix(take);
    if (piece.find('\n') != std::string_view::npos || (s.fill == kAssemblySize && !bytes.empty())) {
      (void)s.ring->Write(std::string_view(s.assembly, s.fill));
      s.fill = 0;
    }
  }
  return total;
}

void SetRootDirectoryForTesting(const std::string& dir) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.rootOverride = dir;
  s.root.clear();
}

void ResetGlobalForTesting() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.ring) return;
  log::SetOutput(s.savedOutput ? s.savedOutput : log::Stderr());
  log::SetTimestamps(true);
  std::cerr.rdbuf(s.savedCerr);
  std::clog.rdbuf(s.savedClog);
  s.ring.reset();
  s.fill = 0;
}

}  // namespace tavrio::ringlogger
