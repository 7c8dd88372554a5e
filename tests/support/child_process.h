// A short-lived child process for tests that watch other processes; one
// implementation per target (support/linux, support/windows).
#pragma once

namespace tavrio::testing {

class ChildProcess {
 public:
  // Starts a child that exits at once by itself.
  ChildProcess();
  // Waits for the child (and reaps it) when the test did not.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id; 0 when it could not be started.
  int Pid() const { return pid_; }

 private:
  int pid_ = 0;
  void* handle_ = nullptr;  // the process handle where the system has one
};

// The calling process's id.
int OwnPid();

}  // namespace tavrio::testing
