// One running instance per identifier. The first instance holds a lock file
// and listens on a Unix socket, both in a private per-user folder; a later
// instance sends its arguments and working directory over the socket and
// steps aside. Both ends check the other's user id (SO_PEERCRED): a later
// instance never hands its command line to a socket another user made, and
// the first one ignores connections from other users.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/instance_lock.h"

namespace tavrio::shell {

class SingleInstance {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Role { Primary, HandedOver };

  // Becomes the primary instance for `id` (then `onSecond` runs, on a thread
  // of this object, for every later instance) or hands `args` and `cwd` to
  // the primary one. `dir` is the folder for "<id>.lock" and "<id>.sock"; it
  // must be private to this user (platform::PrivateRuntimeDir).
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& dir, const std::string& id,
                                                                      const std::vector<std::string>& args,
                                                                      const std::string& cwd, Handler onSecond);

  // The primary instance removes its socket and lock file (while still
  // holding the lock), so a clean exit leaves nothing behind.
  ~SingleInstance();
  Role role() const { return role_; }

 private:
  SingleInstance() = default;
  void serve();

  Role role_ = Role::HandedOver;
  std::unique_ptr<platform::InstanceLock> lock_;  // released last: the lock outlives the socket file
  UniqueFd listenFd_;
  UniqueFd stopRead_, stopWrite_;
  std::string socketPath_;
  Handler onSecond_;
  std::thread thread_;
};

}  // namespace tavrio::shell
