// Starting a child for a test: argv[0] is a path, `env` is its whole
// environment, and `dups` (from, to) are applied in the child in order.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrio::testing {

// The child's pid, or -1 when it could not be started.
inline pid_t SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::vector<std::pair<int, int>>& dups = {}) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (const auto& [from, to] : dups) posix_spawn_file_actions_adddup2(&fa, from, to);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tavrio::testing
