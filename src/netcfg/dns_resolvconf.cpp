#include "netcfg/dns_resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>

#include "base/log.h"
#include "base/unique_fd.h"
#include "base/sys_error.h"
#include "platform/atomic_file.h"
#include "platform/files.h"

namespace tavrio::netcfg {
namespace {

// Writes `content` over the file itself: truncate, write, sync. Used where a
// rename cannot replace the file because the path is a mount point.
Status writeInPlace(const std::string& path, const std::string& content) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("write " + path + " in place: open", errno);
  for (size_t off = 0; off < content.size();) {
    ssize_t n = write(fd.Get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write " + path + " in place: write", errno);
    off += static_cast<size_t>(n);
  }
  if (fsync(fd.Get()) != 0) return SysError("write " + path + " in place: sync", errno);
  if (const int e = fd.Close(); e != 0) return SysError("write " + path + " in place: close", e);
  return OK();
}

// Replaces the file's content, through a rename so that a crash never leaves
// half a file. A file that is a mount point of its own (bind-mounted into a
// container, or by `ip netns exec` from /etc/netns/NAME/) cannot be replaced
// by a rename (EBUSY, or EXDEV across file systems): it is written in place,
// keeping its mode; the journal holds the saved original meanwhile.
Status replaceContent(const std::string& path, const std::string& content, mode_t mode) {
  auto st = platform::WriteFileAtomic(path, content, mode);
  if (st) return OK();
  const auto* e = st.error().Find<platform::FileOpError>();
  if (e->op == "rename" && (e->err == EBUSY || e->err == EXDEV)) return writeInPlace(path, content);
  return SysError(e->op + " " + path, e->err);
}
}  // namespace

Result<FileBackup> ResolvConfConfigurator::Save(const std::string& path) {
  FileBackup b;
  b.path = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return b;
    return SysError("stat " + path, errno);
  }
  b.existed = true;
  b.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0) return SysError("read link " + path, errno);
    b.symlink = true;
    b.target.assign(target, static_cast<size_t>(n));
    return b;
  }
  auto content = platform::ReadFile(path);
  if (!content) return content.error();
  b.content = std::move(*content);
  return b;
}

Status ResolvConfConfigurator::Restore(const FileBackup& b) {
  if (!b.existed) {
    if (unlink(b.path.c_str()) != 0 && errno != ENOENT) return SysError("remove " + b.path, errno);
    return OK();
  }
  if (b.symlink) {
    std::string tmp = b.path + ".tavrio-tmp";
    unlink(tmp.c_str());
    if (symlink(b.target.c_str(), tmp.c_str()) != 0) return SysError("link " + tmp, errno);
    if (rename(tmp.c_str(), b.path.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      return SysError("replace " + b.path, e);
    }
    return OK();
  }
  return replaceContent(b.path, b.content, b.mode);
}

Status ResolvConfConfigurator::Set(const std::string& ifname, int family, const DNSSettings& s) {
  std::lock_guard lk(mu_);
  if (!saved_) {
    auto b = Save(path_);
    if (!b) return b.error();
    JournalEntry e;
    e.kind = JournalEntry::Kind::ResolvConf;
    e.ifname = ifname;
    e.backup = *b;
    // Recorded before the file changes, so a crash right after is undone.
    if (journal_) {
      if (auto st = journal_->Add(e); !st) return st;
    }
    saved_ = e;
    owner_ = ifname;
  } else if (owner_ != ifname) {
    return Error(fmt::format("{} is already managed for interface {}", path_, owner_));
  }
  families_[family] = s;

  std::vector<std::string> servers, domains;
  for (int f : {AF_INET, AF_INET6}) {
    auto it = families_.find(f);
    if (it == families_.end()) continue;
    for (const auto& a : it->second.servers) {
      if (a.Unmapped().family == f) servers.push_back(a.Unmapped().String());
    }
    for (const auto& d : it->second.searchDomains) {
      if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
    }
  }
  std::string out = "# Written for the tunnel on " + ifname + "; the previous file returns when it stops.\n";
  for (const auto& sv : servers) out += "nameserver " + sv + "\n";
  if (!domains.empty()) {
    out += "search";
    for (const auto& d : domains) out += " " + d;
    out += "\n";
  }
  // Resolver options of the saved file still apply (timeouts, edns0, ...).
  std::istringstream prev(saved_->backup.content);
  for (std::string line; std::getline(prev, line);) {
    if (line.rfind("options", 0) == 0) out += line + "\n";
  }
  return replaceContent(path_, out, 0644);
}

Status ResolvConfConfigurator::Flush(const std::string& ifname) {
  std::lock_guard lk(mu_);
  if (!saved_ || owner_ != ifname) return OK();
  auto st = Restore(saved_->backup);
  if (!st) return st;
  if (journal_) {
    if (auto js = journal_->Remove(*saved_); !js) return js;
  }
  saved_.reset();
  families_.clear();
  owner_.clear();
  return OK();
}

}  // namespace tavrio::netcfg
