// Bytes waiting to be sent, taken from the front as the receiver (a socket,
// a TCP stack) accepts them. Once emptied it keeps no burst-sized buffer, so
// an idle connection costs little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrio {

class ByteQueue {
 public:
  void Append(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  [[nodiscard]] std::span<const uint8_t> Front() const { return {buf_.data() + off_, buf_.size() - off_}; }
  void Consume(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      if (buf_.capacity() > kIdleCapacity) {
        std::vector<uint8_t>().swap(buf_);
      } else {
        buf_.clear();
      }
      off_ = 0;
    } else if (off_ > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
  }
  [[nodiscard]] size_t Size() const { return buf_.size() - off_; }
  [[nodiscard]] bool Empty() const { return Size() == 0; }

 private:
  static constexpr size_t kIdleCapacity = 16 * 1024;  // kept once empty
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace tavrio
