// Reading a ring log file: entries oldest first, as any reader of the file
// layout sees them (slots from nextIndex % 2048 wrapping round once, empty
// slots skipped, each line up to its first zero byte).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrio::ringlogger {

struct Entry {
  int64_t timeNs = 0;
  std::string line;
};

struct Snapshot {
  uint32_t magic = 0;
  uint32_t nextIndex = 0;
  std::vector<Entry> entries;
};

[[nodiscard]] Result<Snapshot> ReadSnapshot(const std::string& path);

}  // namespace tavrio::ringlogger
