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

  // Computed, not stored: a stored pointer would sit on a cache line of its
  // own, and every thread a buffer is handed to would miss on it before it
  // could reach the message.
  std::span<uint8_t, kMaxMessageSize> data() {
    return std::span<uint8_t, kMaxMessageSize>(bytes_ + kFront, kMaxMessageSize);
  }

  // Asks for the two cache lines sealing or opening touches first (the room
  // in front; the header with the content's first bytes), for a buffer
  // another thread filled: issued one message ahead, their transfer
  // overlaps the work on the message before instead of stalling it.
  void Prefetch() const {
    __builtin_prefetch(bytes_, 1);
    __builtin_prefetch(bytes_ + kFront, 1);
  }

 private:
  static constexpr size_t kFront = 64;  // keeps data on a cache line's start
  static_assert(kFront + kMessageTransportHeaderSize >= crypto::kTransportFront);
  alignas(64) uint8_t bytes_[kFront + kMaxMessageSize];
};

using MessageBuffers = std::vector<std::unique_ptr<MessageBuffer>>;

// Shared by every thread of a device. Loops that take or return a buffer per
// message do it in batches (PutAll, BufferStock), so the pool's lock is taken
// once per batch rather than per message.
class BufferPool {
 public:
  std::unique_ptr<MessageBuffer> Get();
  void Put(std::unique_ptr<MessageBuffer> b);
  // Returns every buffer of `bs` (null entries are skipped) and clears it.
  void PutAll(MessageBuffers& bs);
  // Appends n buffers to `out`: pooled ones first, new ones for the rest.
  void GetMany(MessageBuffers& out, size_t n);

 private:
  std::mutex mu_;
  MessageBuffers free_;
};

// One thread's buffers taken from the pool ahead of need, a batch at a
// time; the ones left go back when it ends.
class BufferStock {
 public:
  explicit BufferStock(BufferPool& pool) : pool_(pool) {}
  ~BufferStock() { pool_.PutAll(stock_); }
  BufferStock(const BufferStock&) = delete;
  BufferStock& operator=(const BufferStock&) = delete;

  std::unique_ptr<MessageBuffer> Get() {
    if (stock_.empty()) pool_.GetMany(stock_, kBatch);
    std::unique_ptr<MessageBuffer> b = std::move(stock_.back());
    stock_.pop_back();
    return b;
  }

 private:
  static constexpr size_t kBatch = 32;
  BufferPool& pool_;
  MessageBuffers stock_;
};

// An IP packet staged for sending: its bytes are at data[offset, offset+size).
struct PacketRef {
  std::unique_ptr<MessageBuffer> buf;
  size_t offset = 0;
  size_t size = 0;
};

}  // namespace tavrio::device
