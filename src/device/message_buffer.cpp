#include "device/message_buffer.h"

namespace tavrio::device {

std::unique_ptr<MessageBuffer> BufferPool::Get() {
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<MessageBuffer>();
}

void BufferPool::Put(std::unique_ptr<MessageBuffer> b) {
  if (!b) return;
  std::lock_guard l(mu_);
  // Keep a bounded reserve; the pool never blocks and never preallocates.
  if (free_.size() < 4096) free_.push_back(std::move(b));
}

}  // namespace tavrio::device
