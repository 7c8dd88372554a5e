/*
 * Loads a whole ring log file into memory and turns its fixed slots into a list of entries.
 */
#include "ringlogger/reader.h"

#include <cstring>

#include "platform/files.h"
#include "ringlogger/ringlogger.h"

namespace tavrio::ringlogger {

Result<Snapshot> ReadSnapshot(const std::string& path) {
  auto read = platform::ReadFile(path);
  if (!read) return read.error();
  const std::string& data = *read;
  if (data.size() < kFileSize) return Error("read " + path + ": ring log file too short");
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, data.data() + off, 4);
    return v;
  };
  Snapshot s;
  s.magic = u32(0);
  s.nextIndex = u32(4);
  for (uint32_t i = 0; i < kMaxLines; ++i) {
    // Once the ring has wrapped, the next slot to write is the oldest: nextIndex 2050 starts the
    // walk at slot 2 and ends it at slot 1.
    uint32_t slot = (s.nextIndex + i) % kMaxLines;
    size_t base = 8 + kSlotSize * slot;
    int64_t t;
    std::memcpy(&t, data.data() + base, 8);
    if (t == 0) continue;
    const char* line = data.data() + base + 8;
    // strnlen stops at 512 bytes, so a slot without a zero byte cannot run into the next.
    s.entries.push_back(Entry{t, std::string(line, strnlen(line, kMaxLineLength))});
  }
  return s;
}

}  // namespace tavrio::ringlogger
