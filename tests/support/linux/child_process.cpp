/*
 * Forks a child that exits at once and stays a zombie until the destructor reaps it.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tavrio::testing {

ChildProcess::ChildProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  pid_ = pid > 0 ? pid : 0;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

int OwnPid() { return static_cast<int>(getpid()); }

}  // namespace tavrio::testing
