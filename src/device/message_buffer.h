// Pooled message buffers of kMaxMessageSize bytes. A PacketRef owns one
// buffer and records where its content lies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/messages.h"

namespace tavrio::device {

struct MessageBuffer {
  std::array<uint8_t, kMaxMessageSize> data;
};

class BufferPool {
 public:
  std::unique_ptr<MessageBuffer> Get();
  void Put(std::unique_ptr<MessageBuffer> b);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<MessageBuffer>> free_;
};

// An IP packet staged for sending: its bytes are at data[offset, offset+size).
struct PacketRef {
  std::unique_ptr<MessageBuffer> buf;
  size_t offset = 0;
  size_t size = 0;
};

}  // namespace tavrio::device
