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

namespace {
// A bounded reserve; the pool never blocks and never preallocates.
constexpr size_t kMaxFree = 4096;
}  // namespace

void BufferPool::Put(std::unique_ptr<MessageBuffer> b) {
  if (!b) return;
  std::lock_guard l(mu_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(b));
}

void BufferPool::PutAll(MessageBuffers& bs) {
  {
    std::lock_guard l(mu_);
    for (auto& b : bs) {
      if (b && free_.size() < kMaxFree) free_.push_back(std::move(b));
    }
  }
  bs.clear();  // frees, outside the lock, what the reserve had no room for
}

void BufferPool::GetMany(MessageBuffers& out, size_t n) {
  const size_t want = out.size() + n;
  {
    std::lock_guard l(mu_);
    while (out.size() < want && !free_.empty()) {
      out.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
  while (out.size() < want) out.push_back(std::make_unique<MessageBuffer>());
}

}  // namespace tavrio::device
