// A throw-away user profile for install, update and removal tests: data,
// configuration, desktop and temporary folders under one root whose name
// holds a quote, spaces and "$(...)", so every path the program puts into a
// script or a desktop entry is one a shell could misread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrio::testing {

class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& root() const { return root_; }
  std::string dataHome() const { return root_ + "/data"; }
  std::string configHome() const { return root_ + "/config"; }
  std::string home() const { return root_ + "/home"; }
  std::string desktop() const { return root_ + "/home/Desktop"; }
  std::string tempDir() const { return root_ + "/tmp"; }
  std::string downloads() const { return root_ + "/downloads"; }
  std::string logFile() const { return root_ + "/fake-product.log"; }

  // The environment for a child process: this profile's folders, no
  // display, and the fake product's log file.
  std::vector<std::string> Env() const;
  // Points this process's XDG variables, HOME and TMPDIR at the profile
  // (restored by the destructor).
  void Apply();

  // A name no other test process uses, for executables whose processes a
  // test waits for or ends.
  static std::string UniqueName(const std::string& prefix);
  // Copies the fake product (FAKE_PRODUCT) to `path` (rwxr-xr-x), with
  // `trailer` appended so copies can be told apart.
  static void CopyFakeProduct(const std::string& path, const std::string& trailer = "");
  // Lines of the fake product's log.
  std::vector<std::string> LogLines() const;

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  bool applied_ = false;
};

std::string ReadAll(const std::string& path);
bool Exists(const std::string& path);
// Starts `argv` with `env`; stdin from `stdinFd` when not -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd = -1,
            int stdoutFd = -1);
// Waits for a child and returns its exit status (-1 when it did not exit normally).
int WaitExit(pid_t pid);

}  // namespace tavrio::testing
