#include "netcfg/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "netcfg/sys_error.h"

extern char** environ;

namespace tavrio::netcfg {

namespace {
constexpr size_t kMaxLine = 65536;
}

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

Result<int> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Error("empty command");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : opts.extraEnv) envStore.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.Reset();
  if (rc != 0) return SysError("start " + argv[0], rc);

  std::string pending;
  char buf[4096];
  auto emit = [&](std::string_view line) {
    if (opts.onLine) opts.onLine(line);
  };
  for (;;) {
    ssize_t n = read(readEnd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos || pending.size() >= kMaxLine) {
      size_t cut = pos == std::string::npos ? kMaxLine : pos;
      std::string_view line(pending.data(), cut);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      pending.erase(0, pos == std::string::npos ? cut : cut + 1);
    }
  }
  if (!pending.empty()) emit(pending);
  readEnd.Reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait " + argv[0], errno);
  }
  if (WIFSIGNALED(status)) return Error(fmt::format("{}: killed by signal {}", argv[0], WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace tavrio::netcfg
