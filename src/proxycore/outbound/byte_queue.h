// Bytes waiting to be sent, taken from the front as the socket accepts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrio::proxycore {

class ByteQueue {
 public:
  void Append(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The span points into the vector, so it is good only until the next Append or Consume.
  [[nodiscard]] std::span<const uint8_t> Front() const { return {buf_.data() + off_, buf_.size() - off_}; }
  // n must be at most Size().
  void Consume(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    } else if (off_ > buf_.size() / 2) {
      // With 100 bytes stored, 50 consumed moves nothing; at 51 the remaining 49 move to the
      // front, so small sends rarely copy.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
  }
  [[nodiscard]] size_t Size() const { return buf_.size() - off_; }
  [[nodiscard]] bool Empty() const { return Size() == 0; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace tavrio::proxycore
