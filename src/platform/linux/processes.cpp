/*
 * Finds processes by reading /proc, ends them with signals and starts new ones through a double
 * fork. Ending takes one list of matching ids, signals them and then polls that same list, so a
 * process started later is not touched. Starting learns of a failed exec through a close-on-exec
 * pipe, which lets the caller report the error without being the new program's parent. No state is
 * kept between calls.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/sys_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavrio::platform {
namespace {

// The executable's file name of /proc/PID, without the " (deleted)" the
// kernel appends once the file was replaced; empty when unreadable.
std::string exeNameOf(const std::string& procDir) {
  char buf[4096];
  ssize_t n = readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not terminate its result, so the returned length bounds the string.
  std::string target(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // For example, "/opt/x/tool (deleted)" is cut to "/opt/x/tool" here and comes back as "tool".
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Whatever cannot be read counts as a zombie, so a process that vanishes between being listed and
// being read is treated as gone.
bool isZombie(const std::string& procDir) {
  UniqueFd fd(open((procDir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  char buf[512];
  ssize_t n = read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  buf[n] = 0;
  // "pid (comm) S ...": the state follows the last ')', since comm may hold one.
  const char* close = strrchr(buf, ')');
  return !close || close[1] == 0 || close[2] == 'Z' || close[2] == 'X';
}

bool alive(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return access(dir.c_str(), F_OK) == 0 && !isZombie(dir);
}

}  // namespace

std::vector<pid_t> ProcessesOfImage(const std::string& imageName) {
  std::vector<pid_t> out;
  if (imageName.empty()) return out;
  struct closeDir {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, closeDir> d(opendir("/proc"));
  if (!d) return out;
  const uid_t me = geteuid();
  while (dirent* e = readdir(d.get())) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Takes only names that are a positive number to the last character; "self" parses as 0 and is
    // skipped.
    if (pid <= 0 || *end != 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (exeNameOf(dir) != imageName || isZombie(dir)) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

void EndProcessesOfImage(const std::string& imageName, std::chrono::milliseconds grace) {
  const pid_t self = getpid();
  std::vector<pid_t> targets;
  for (pid_t p : ProcessesOfImage(imageName)) {
    if (p != self) targets.push_back(p);
  }
  for (pid_t p : targets) kill(p, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  // The processes are checked before the clock, so a zero grace still makes one check and then
  // goes straight to SIGKILL.
  for (;;) {
    bool any = false;
    for (pid_t p : targets) any = any || alive(p);
    if (!any) return;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t p : targets) {
    if (alive(p)) kill(p, SIGKILL);
  }
}

Status SpawnDetached(const std::string& path, const std::vector<std::string>& args, const std::string& workDir) {
  // Everything the children need is built before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return SysError("pipe", errno);
  UniqueFd readEnd(errPipe[0]);
  UniqueFd writeEnd(errPipe[1]);
  const pid_t child = fork();
  if (child < 0) return SysError("fork", errno);
  if (child == 0) {
    setsid();
    // The second fork orphans the program once this child exits, so the system adopts and later
    // reaps it. The exit code tells the caller only whether this fork worked.
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec; without this the program would start with whatever the
    // calling thread had blocked.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (devnull > 2) close(devnull);
    }
    int err = 0;
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) err = errno;
    // This runs after chdir, so a relative path is looked up from workDir.
    if (err == 0) {
      execve(path.c_str(), argv.data(), environ);
      err = errno;
    }
    ssize_t ignored = write(writeEnd.Get(), &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // The caller's own write end has to go before the read below, which would otherwise never see
  // the end of the pipe.
  writeEnd.Reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("start " + path + ": fork failed");
  // The pipe closes on a successful exec (close-on-exec) or carries errno.
  int err = 0;
  ssize_t n;
  while ((n = read(readEnd.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  // A whole int is the errno of a failed chdir or exec; end of file (n is 0) means exec closed the
  // pipe.
  if (n == static_cast<ssize_t>(sizeof err)) return SysError("start " + path, err);
  return OK();
}

}  // namespace tavrio::platform
