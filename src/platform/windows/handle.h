// Sole ownership of a Win32 handle (closed with CloseHandle), the Windows
// counterpart of UniqueFd.
#pragma once

#include <windows.h>

#include <utility>

namespace tavrio::platform::win {

class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] HANDLE Get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Gives the handle up without closing it.
  [[nodiscard]] HANDLE Release() noexcept { return std::exchange(h_, nullptr); }
  // Closes the held handle; false when CloseHandle fails.
  bool Reset() noexcept {
    HANDLE old = std::exchange(h_, nullptr);
    return !old || CloseHandle(old);
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tavrio::platform::win
