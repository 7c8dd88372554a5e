/*
 * Finds executables and runs a command to its end under a deadline, handing its output to a
 * callback line by line. RunProcess spawns the program with stdout and stderr joined in one pipe,
 * then polls that pipe together with a pidfd for the program's exit. readAvailable drains the pipe
 * into a pending string and emitLines cuts it into lines. Whatever ends the loop, the child is
 * then reaped with waitpid.
 */
#include "netcfg/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gofmt.h"
#include "base/unique_fd.h"
#include "base/sys_error.h"

extern char** environ;

namespace tavrio::netcfg {

namespace {
// Bounds how much output without a newline is held in memory.
constexpr size_t kMaxLine = 65536;
}

// A name containing a slash is tested as it stands, without a search. Returns an empty string when
// nothing executable is found.
std::string FindExecutable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5), start goes 0, 3, 6: the second entry ends at the string's end, and 6
  // stops the loop. Empty entries are skipped, not taken as the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir.append("/").append(name);
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

namespace {

// Hands complete lines of `pending` to `emit`; lines longer than kMaxLine
// are cut.
void emitLines(std::string& pending, const std::function<void(std::string_view)>& emit) {
  size_t pos;
  while ((pos = pending.find('\n')) != std::string::npos || pending.size() >= kMaxLine) {
    size_t cut = pos == std::string::npos ? kMaxLine : pos;
    // The view points into pending, so emit must copy what it wants to keep; the erase below
    // invalidates it.
    std::string_view line(pending.data(), cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (emit) emit(line);
    // A newline is removed with its line, but a forced cut drops no character: "a\r\nb" emits "a"
    // and leaves "b" for the next read.
    pending.erase(0, pos == std::string::npos ? cut : cut + 1);
  }
}

// Reads what the pipe holds: false at its end (or on an error), true when
// it is merely empty for now.
bool readAvailable(int fd, std::string& pending, const std::function<void(std::string_view)>& emit) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Relies on the descriptor being non-blocking; otherwise read would wait here and the caller
    // could not watch its deadline.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    emitLines(pending, emit);
  }
}

}  // namespace

Result<int> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Error("empty command");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as input, a program that reads stdin gets end of file instead of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 2);
  // A group of its own, so that the deadline ends whatever it started; and
  // none of this process's blocked or ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : opts.extraEnv) envStore.push_back(e);
  std::vector<char*> env;
  env.reserve(envStore.size() + 1);
  // Pointers are taken only once envStore is complete, because growing the vector could move the
  // strings.
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must be closed, or the pipe would never report its end.
  writeEnd.Reset();
  // posix_spawnp returns the error code itself and does not report it through errno.
  if (rc != 0) return SysError("start " + argv[0], rc);
  fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  // Readable once the program has ended, even while something it started
  // in the background keeps the pipe open. Kernels without pidfds wait for
  // the pipe's end.
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  std::string pending;
  bool timedOut = false;
  // Without a pidfd the loop ends with the pipe. With one it goes on after the pipe has closed,
  // until the program exits or time runs out.
  for (bool pipeOpen = true; pipeOpen || pidfd;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // poll skips negative descriptors: the pipe once it has ended.
    pollfd p[2] = {{pipeOpen ? readEnd.Get() : -1, POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
    // The cap keeps the value within poll's int: 1 << 30 ms is about 12 days, and a longer timeout
    // simply goes round the loop again.
    int n = poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[0].revents) pipeOpen = readAvailable(readEnd.Get(), pending, opts.onLine);
    if (p[1].revents) {
      if (pipeOpen) (void)readAvailable(readEnd.Get(), pending, opts.onLine);  // what it wrote before it ended
      break;
    }
  }
  // The negative number addresses the process group, whose id equals pid because of setpgroup(0).
  // The child is not reaped yet, so the number cannot have been reused.
  if (timedOut) kill(-pid, SIGKILL);
  // The last line may lack a newline and would otherwise be lost.
  if (!pending.empty() && opts.onLine) opts.onLine(pending);
  readEnd.Reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait " + argv[0], errno);
  }
  // Tested before the status, so that the kill above is reported as a timeout and not as death by
  // a signal.
  if (timedOut) {
    return Error::WithPayload(fmt::format("{} did not finish within {} and was killed", argv[0],
                                          gofmt::FormatDuration(opts.timeout)),
                              ProcessTimedOut{opts.timeout});
  }
  if (WIFSIGNALED(status)) return Error(fmt::format("{}: killed by signal {}", argv[0], WTERMSIG(status)));
  // A non-zero exit code is an ordinary result, not an Error; callers must check the value.
  return WEXITSTATUS(status);
}

}  // namespace tavrio::netcfg
