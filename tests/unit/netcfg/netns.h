// Network namespaces for tests: each Netns is created with a name unique to
// this process and removed again in its destructor (interfaces inside go with
// it). Namespaces left behind by test processes that died are removed when
// the next one is made. Commands are built from test constants only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <stdexcept>
#include <string>

namespace tavrio::testing {

inline constexpr const char* kNetnsPrefix = "tvf-";

// Runs a command through the shell; returns its exit status.
inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a command and returns its standard output.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class Netns {
 public:
  Netns() {
    removeOrphans();
    static std::atomic<int> counter{0};
    name_ = std::string(kNetnsPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (Sh("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_ + " failed");
    Sh("ip -n " + name_ + " link set lo up");
  }
  ~Netns() { Sh("ip netns del " + name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // "ip -n NAME <args>"; returns the exit status.
  int Ip(const std::string& args) const { return Sh("ip -n " + name_ + " " + args); }
  std::string IpOut(const std::string& args) const { return ShOut("ip -n " + name_ + " " + args); }
  // Runs a command inside the namespace.
  int Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

  // Moves the calling thread into the namespace for the guard's lifetime.
  // Sockets and devices opened meanwhile stay in the namespace.
  class Enter {
   public:
    explicit Enter(const Netns& ns) {
      self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int fd = open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (self_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot enter namespace " + ns.Name());
      }
      close(fd);
    }
    ~Enter() {
      if (setns(self_, CLONE_NEWNET) != 0) std::abort();  // never run host code in a test namespace
      close(self_);
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    int self_ = -1;
  };

 private:
  static void removeOrphans() {
    DIR* d = opendir("/run/netns");
    if (!d) return;
    std::string prefix = kNetnsPrefix;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(prefix, 0) != 0) continue;
      pid_t pid = static_cast<pid_t>(std::atoi(n.c_str() + prefix.size()));
      if (pid > 0 && pid != getpid() && kill(pid, 0) != 0) Sh("ip netns del " + n);
    }
    closedir(d);
  }
  std::string name_;
};

}  // namespace tavrio::testing
