// Pooled message buffers of kMaxMessageSize bytes. A PacketRef owns one
// buffer and records where its content lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/aead.h"
#include "device/messages.h"

namespace tavrio::device {

// A message at data[0], its transport content at data[16]. The transport
// cipher also runs over the crypto::kTransportFront bytes before the
// content, so the buffer keeps room for them in front of data.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

 private:
  static constexpr size_t kFront = 64;  // keeps data on a cache line's start
  static_assert(kFront + kMessageTransportHeaderSize >= crypto::kTransportFront);
  alignas(64) uint8_t bytes_[kFront + kMaxMessageSize];

 public:
  const std::span<uint8_t, kMaxMessageSize> data{bytes_ + kFront, kMaxMessageSize};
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
