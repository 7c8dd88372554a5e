/*
 * Gives install tests an isolated set of folders and starts and reaps the processes they watch.
 * The constructor creates the folders; a test then hands Env() to a child through Spawn(), or
 * calls Apply() to redirect its own process. Both name the same log file, which LogLines() reads
 * back. The destructor restores the variables if Apply() ran and then deletes the whole tree.
 */
#include "test_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/spawn.h"

extern char** environ;

namespace tavrio::testing {

namespace fs = std::filesystem;

namespace {
// Env() drops these names from the inherited environment and Apply() saves them, so a variable
// added to either must be listed here too, or it would appear twice or never be restored.
const char* kVars[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HOME", "TMPDIR", "FAKE_PRODUCT_LOG"};
}

TestHome::TestHome() {
  std::string base = (fs::temp_directory_path() / "install-test-XXXXXX").string();
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) std::abort();
  // The root lies one level below the folder mkdtemp made, which is why the destructor removes the
  // parent path.
  root_ = std::string(buf.data()) + "/it's a $(touch PWNED) dir";
  for (const auto& d : {root_, dataHome(), configHome(), desktop(), tempDir(), downloads(), root_ + "/state"}) {
    fs::create_directories(d);
  }
}

TestHome::~TestHome() {
  if (applied_) {
    for (const auto& [k, v] : saved_) {
      // Marks a variable that was not set at all, as opposed to one set to an empty value.
      if (v == "\x01") {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(fs::path(root_).parent_path(), ec);
}

std::vector<std::string> TestHome::Env() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    // Dropped without a replacement, so a child finds no display even when the tests run in a
    // desktop session.
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    for (const char* v : kVars) replaced = replaced || name == v;
    if (!replaced) env.push_back(kv);
  }
  env.push_back("XDG_DATA_HOME=" + dataHome());
  env.push_back("XDG_CONFIG_HOME=" + configHome());
  env.push_back("XDG_STATE_HOME=" + root_ + "/state");
  env.push_back("HOME=" + home());
  env.push_back("TMPDIR=" + tempDir());
  env.push_back("FAKE_PRODUCT_LOG=" + logFile());
  return env;
}

void TestHome::Apply() {
  for (const char* v : kVars) {
    const char* old = std::getenv(v);
    saved_.emplace_back(v, old ? old : "\x01");
  }
  setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  setenv("TMPDIR", tempDir().c_str(), 1);
  setenv("FAKE_PRODUCT_LOG", logFile().c_str(), 1);
  applied_ = true;
}

std::string TestHome::UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

void TestHome::CopyFakeProduct(const std::string& path, const std::string& trailer) {
  fs::create_directories(fs::path(path).parent_path());
  std::string bytes = ReadAll(FAKE_PRODUCT) + trailer;
  // The temporary stream closes the file at the end of this statement; Linux refuses to execute a
  // file still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), 0755);
}

std::vector<std::string> TestHome::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(logFile()));
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

// A file that cannot be opened yields an empty string, so LogLines() returns no lines before the
// first write.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd, int stdoutFd) {
  // Without a given stdin the child reads /dev/null, never the test's terminal.
  int devNull = -1;
  if (stdinFd < 0) stdinFd = devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::pair<int, int>> dups;
  if (stdinFd >= 0) dups.emplace_back(stdinFd, 0);
  if (stdoutFd >= 0) {
    dups.emplace_back(stdoutFd, 1);
    dups.emplace_back(stdoutFd, 2);
  }
  const pid_t pid = SpawnWith(argv, env, dups);
  if (devNull >= 0) close(devNull);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavrio::testing
