// Mount tricks for tests of full and read-only disks, kept away from the
// machine: the work runs on a thread of its own that first moves into a
// private mount namespace (with nothing propagating back), so the mounts it
// makes are seen by no other thread or process and disappear when the
// thread ends. Needs CAP_SYS_ADMIN (the test suites run as root).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace tavrio::testing {

// Runs body on the private-namespace thread and waits for it. Answers an
// empty text on success, else why the namespace could not be made (body
// then did not run).
inline std::string InPrivateMounts(const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    // CLONE_NEWNS also gives this thread its own root and working folder
    // record, which is why the namespace stays with this thread alone.
    if (unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("make / private: ") + std::strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

// Inside InPrivateMounts: a tmpfs of `bytes` over `dir` ("" on success).
inline std::string MountSmallTmpfs(const std::string& dir, size_t bytes) {
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tavrio-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    return "mount tmpfs on " + dir + ": " + std::strerror(errno);
  }
  return "";
}

// Inside InPrivateMounts: `dir` bound over itself, read-only ("" on success).
inline std::string BindReadOnly(const std::string& dir) {
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind " + dir + ": " + std::strerror(errno);
  }
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "remount " + dir + " read-only: " + std::strerror(errno);
  }
  return "";
}

}  // namespace tavrio::testing
