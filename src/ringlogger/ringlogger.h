// A fixed-size log file of 2048 line slots, mapped into memory, that any
// process may map to read. Layout (little-endian, 1064968 bytes):
//   0      u32  magic 0x0BADBABE once initialised
//   4      u32  nextIndex: entries ever started; the next goes to slot nextIndex % 2048
//   8+520i i64  timeNs of slot i (ns since 1970-01-01 UTC; 0 while empty or being written)
//   16+520i 512 line of slot i, ended by a zero byte
// Writers from any thread (or another process) claim a slot with one atomic
// addition and publish it by storing its time last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace tavrio::ringlogger {

inline constexpr uint32_t kMagic = 0x0BADBABE;
inline constexpr uint32_t kMaxLines = 2048;
inline constexpr size_t kMaxLineLength = 512;
inline constexpr size_t kSlotSize = 8 + kMaxLineLength;
inline constexpr size_t kFileSize = 8 + kMaxLines * kSlotSize;  // 1064968
inline constexpr size_t kMaxTagLength = 5;

// The error number a too long tag fails with (the label-too-long error).
inline constexpr uint32_t kErrorLabelTooLong = 154;
struct ErrorNumber {
  uint32_t value = 0;
};

class Ringlogger final : public log::Writer {
 public:
  // Opens or creates the file at `path` (owner read/write), sets its size and
  // maps it. A file without the magic is zeroed and stamped; one with the
  // magic keeps its entries and counter. When the file cannot be opened for
  // writing it is mapped read-only and every Write fails.
  // A tag of more than 5 bytes fails with ErrorNumber{154}.
  [[nodiscard]] static Result<std::shared_ptr<Ringlogger>> Open(const std::string& path, const std::string& tag);
  ~Ringlogger() override;
  Ringlogger(const Ringlogger&) = delete;
  Ringlogger& operator=(const Ringlogger&) = delete;

  // Appends one entry "[tag] " + the bytes trimmed of white space, cut to 511
  // bytes in all. Only white space stores nothing. Reports all bytes taken.
  Result<size_t> Write(std::string_view bytes) override;

  bool ReadOnly() const { return readOnly_; }
  const std::string& Tag() const { return tag_; }

 private:
  Ringlogger(std::string tag, UniqueFd fd, uint8_t* view, bool readOnly)
      : tag_(std::move(tag)), fd_(std::move(fd)), view_(view), readOnly_(readOnly) {}
  std::string tag_;
  UniqueFd fd_;
  uint8_t* view_;
  bool readOnly_;
};

}  // namespace tavrio::ringlogger
