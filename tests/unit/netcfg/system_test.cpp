// The helper-program runner, the CAP_NET_ADMIN check and socket pinning.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "netcfg/elevation.h"
#include "netcfg/process.h"
#include "netcfg/socket_binder.h"
#include "base/sys_error.h"

namespace tavrio::netcfg {
namespace {

// Runs real shell commands through RunProcess and checks the lines, exit status and errors it
// hands back, then how it treats a deadline and processes left in the background. The capability
// check is tried in the test process and again in a forked child that has given up CAP_NET_ADMIN.
// Socket pinning is confirmed by asking the kernel which device the socket is bound to. The
// capability test needs root, and the deadline test reads /proc to see whether a process is gone.
TEST(ProcessTest, OutputExitStatusAndEnvironment) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {{"/bin/sh", "-c", "echo one; echo two >&2; printf 'no newline'"}, 0, {"one", "two", "no newline"}},
      {{"/bin/sh", "-c", "echo \"$TAVRIO_TEST_NAME\"; exit 3"}, 3, {"wg-test"}},
      {{"/bin/sh", "-c", "read x; echo \"[$x]\""}, 0, {"[]"}},  // standard input is empty
      {{"sh", "-c", "printf 'a\\r\\n'"}, 0, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::vector<std::string> lines;
    ProcessOptions opts;
    opts.extraEnv = {"TAVRIO_TEST_NAME=wg-test"};
    opts.onLine = [&](std::string_view l) { lines.emplace_back(l); };
    auto rc = RunProcess(c.argv, opts);
    ASSERT_TRUE(rc.ok()) << rc.error().Text();
    EXPECT_EQ(*rc, c.status);
    EXPECT_EQ(lines, c.lines);
  }
  std::vector<size_t> sizes;
  ProcessOptions opts;
  opts.onLine = [&](std::string_view l) { sizes.push_back(l.size()); };
  // Output without a line break is handed over in pieces of at most 65536 bytes: 70000 bytes
  // arrive as 65536 and 4464.
  ASSERT_TRUE(RunProcess({"/bin/sh", "-c", "head -c 70000 /dev/zero | tr '\\0' x"}, opts).ok());
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 70000 - 65536}));

  auto missing = RunProcess({"/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  // A program ended by a signal has no exit status to return, so the result is an error.
  EXPECT_FALSE(RunProcess({"/bin/sh", "-c", "kill -9 $$"}).ok());
  EXPECT_EQ(FindExecutable("sh").empty(), false);
  EXPECT_EQ(FindExecutable("no-such-tool-here"), "");
}

bool alive(pid_t pid) {
  // A killed process may linger as a zombie until its parent (init here)
  // reaps it; its state letter tells.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  // If the process is gone the file does not open, the text stays empty and the search below finds
  // nothing, which counts as not alive.
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or `)`, so the last `)`
  // is the one to look for. In `12 (sleep) S 1` the state letter is two characters after it.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  // The program and what it started in the background run past the deadline.
  std::vector<std::string> lines;
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  opts.onLine = [&](std::string_view l) { lines.emplace_back(l); };
  // `echo $!` prints the process id of the background sleep, which lets the test follow a process
  // it did not start itself.
  auto rc = RunProcess({"/bin/sh", "-c", "sleep 60 & echo $!; sleep 60"}, opts);
  ASSERT_FALSE(rc.ok());
  ASSERT_NE(rc.error().Find<ProcessTimedOut>(), nullptr) << rc.error().Text();
  EXPECT_EQ(rc.error().Text(), "/bin/sh did not finish within 300ms and was killed");
  ASSERT_EQ(lines.size(), 1u);
  pid_t background = static_cast<pid_t>(std::stoi(lines[0]));
  // Waits up to 100 times 50 ms, five seconds, since a killed process can take a moment to
  // disappear.
  for (int i = 0; i < 100 && alive(background); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive(background)) << "the background child went with its group";

  // A program that ends in time is not held up by what it leaves running
  // with the output pipe open.
  lines.clear();
  // Shorter than the 60 seconds the background sleep keeps the pipe open: a runner waiting for end
  // of file would hit this deadline and fail.
  opts.timeout = std::chrono::seconds(20);
  rc = RunProcess({"/bin/sh", "-c", "sleep 60 & echo $!; echo done"}, opts);
  ASSERT_TRUE(rc.ok()) << rc.error().Text();
  EXPECT_EQ(*rc, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "done");
  // After a timely end the background process is left running, so the test has to stop it.
  kill(static_cast<pid_t>(std::stoi(lines[0])), SIGKILL);

  // A program that closes its output and keeps running still meets the deadline.
  opts.timeout = std::chrono::milliseconds(300);
  // The pipe reaches end of file almost at once here, so the deadline must also cover the wait for
  // the program to exit.
  rc = RunProcess({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 60"}, opts);
  ASSERT_FALSE(rc.ok());
  EXPECT_NE(rc.error().Find<ProcessTimedOut>(), nullptr);
}

TEST(ElevationTest, EffectiveNetAdmin) {
  ASSERT_EQ(geteuid(), 0u) << "runs as root";
  EXPECT_TRUE(HasNetAdmin());
  // A child drops CAP_NET_ADMIN from its effective set and asks again.
  pid_t pid = fork();
  // The capability is dropped in a child so that the test process keeps its own for the tests that
  // follow.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capabilities over two 32-bit words; CAP_NET_ADMIN,
    // number 12, is bit 12 of the first.
    __user_cap_data_struct d[2] = {};
    if (syscall(SYS_capget, &h, d) != 0) _exit(10);
    d[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (syscall(SYS_capset, &h, d) != 0) _exit(11);
    // Exit code 0 means the loss was noticed, 1 that it was not, and 10 or 11 that a system call
    // failed. _exit keeps the child from running the parent's exit handlers.
    _exit(HasNetAdmin() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketBinderTest, BindToDeviceAndBack) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  uint32_t lo = if_nametoindex("lo");
  ASSERT_TRUE(BindSocketToDevice(fd, lo).ok());
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  // Index 0 removes the binding, which the kernel then reports as a name of length 0.
  ASSERT_TRUE(BindSocketToDevice(fd, 0).ok());
  // getsockopt overwrote len with the length of the name it returned, so the full buffer size has
  // to be set again.
  len = sizeof name;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ErrnoOf(BindSocketToDevice(fd, 999999).error()), ENXIO);
  close(fd);
}

}  // namespace
}  // namespace tavrio::netcfg
