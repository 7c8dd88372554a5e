/*
 * Maps a fixed-size file into shared memory and appends log lines to it in place. Open prepares
 * the file and the mapping, which the returned object holds until its destructor unmaps it; Write
 * then works on that memory without a file call per entry. Writers share the counter at offset 4
 * and take their slots from it.
 */
#include "ringlogger/ringlogger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "base/sys_error.h"

namespace tavrio::ringlogger {
namespace {

uint32_t& magicOf(uint8_t* v) { return *reinterpret_cast<uint32_t*>(v); }
uint32_t& nextIndexOf(uint8_t* v) { return *reinterpret_cast<uint32_t*>(v + 4); }
int64_t& timeOf(uint8_t* v, uint32_t slot) { return *reinterpret_cast<int64_t*>(v + 8 + kSlotSize * slot); }
char* lineOf(uint8_t* v, uint32_t slot) { return reinterpret_cast<char*>(v + 16 + kSlotSize * slot); }

}  // namespace

Result<std::shared_ptr<Ringlogger>> Ringlogger::Open(const std::string& path, const std::string& tag) {
  if (tag.size() > kMaxTagLength) {
    return Error::WithPayload("The volume label you entered exceeds the label character limit of the target file system.",
                              ErrorNumber{kErrorLabelTooLong});
  }
  bool readOnly = false;
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Only missing permission or a read-only file system leads to the read-only mapping; other
  // failures, such as a symbolic link refused by O_NOFOLLOW, are returned.
  if (!fd && (errno == EACCES || errno == EROFS)) {
    fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    readOnly = true;
  }
  if (!fd) return SysError("open " + path, errno);
  if (readOnly) {
    // This file cannot be grown here, and touching mapped pages beyond its end would raise SIGBUS,
    // so a short one is refused.
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || static_cast<size_t>(st.st_size) < kFileSize) {
      return Error("open " + path + ": ring log file too short");
    }
  } else if (fchmod(fd.Get(), 0600) != 0 || ftruncate(fd.Get(), static_cast<off_t>(kFileSize)) != 0) {
    const int e = errno;
    return SysError("prepare " + path, e);
  }
  void* m = mmap(nullptr, kFileSize, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (m == MAP_FAILED) {
    const int e = errno;
    return SysError("map " + path, e);
  }
  auto* view = static_cast<uint8_t*>(m);
  // Zeroing also resets the counter, so a fresh ring starts at slot 0.
  if (!readOnly && std::atomic_ref<uint32_t>(magicOf(view)).load() != kMagic) {
    std::memset(view, 0, kFileSize);
    std::atomic_ref<uint32_t>(magicOf(view)).store(kMagic);
    msync(view, kFileSize, MS_SYNC);
  }
  return std::shared_ptr<Ringlogger>(new Ringlogger(tag, std::move(fd), view, readOnly));
}

Ringlogger::~Ringlogger() { munmap(view_, kFileSize); }

Result<size_t> Ringlogger::Write(std::string_view bytes) {
  if (readOnly_) return Error("short write");
  std::string_view text = strings::TrimSpace(bytes);
  if (text.empty()) return bytes.size();

  // The counter may overflow: 2^32 is a multiple of 2048, so slot 2047 is still followed by slot
  // 0.
  uint32_t slot = std::atomic_ref<uint32_t>(nextIndexOf(view_)).fetch_add(1) % kMaxLines;
  std::atomic_ref<int64_t> stamp(timeOf(view_, slot));
  // A time of 0 makes ReadSnapshot skip the slot while its line is replaced.
  stamp.store(0);
  char* line = lineOf(view_, slot);
  std::memset(line, 0, kMaxLineLength);

  std::string head = "[" + tag_ + "] ";
  // Tag "TUN" gives a head of 6 bytes and leaves 512 - 1 - 6 = 505 for the text. The tag limit
  // checked in Open keeps this subtraction from wrapping.
  size_t room = kMaxLineLength - 1 - head.size();
  std::memcpy(line, head.data(), head.size());  // NOLINT(bugprone-not-null-terminated-result): the text follows
  size_t n = std::min(room, text.size());
  std::memcpy(line + head.size(), text.data(), n);  // the zero byte after it is already there

  auto now = std::chrono::system_clock::now().time_since_epoch();
  stamp.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return bytes.size();
}

}  // namespace tavrio::ringlogger
