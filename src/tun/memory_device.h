// An in-memory tun::Device for tests.
//
// The engine side uses the tun::Device interface. The test ("host") side
// injects packets the engine will Read (as if the system routed them into the
// interface) and takes the packets the engine Wrote (as if delivered to the
// system). Two devices can be linked so that whatever one's engine writes is
// injected into the other's host side.
//
// Thread-safe. Close wakes every blocked call on both sides.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tun/device.h"

namespace tavrio::tun {

class MemoryDevice : public Device {
 public:
  explicit MemoryDevice(std::string name = "mem0", int mtu = 1420, uint32_t index = 1000);
  ~MemoryDevice() override;

  // --- tun::Device ---
  [[nodiscard]] Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) override;
  [[nodiscard]] Result<size_t> Write(std::span<const std::span<uint8_t>> bufs,
                                     size_t offset) override;
  [[nodiscard]] Result<int> MTU() override;
  [[nodiscard]] Result<std::string> Name() override;
  uint32_t Index() const override { return index_; }
  [[nodiscard]] Result<uint32_t> NextEvent() override;
  size_t BatchSize() const override { return batchSize_; }
  [[nodiscard]] Status Close() override;

  // --- host side ---
  // Queues a packet for the engine's Read. Ignored once closed.
  void Inject(std::vector<uint8_t> packet);
  // Waits up to `timeout` until the engine has read every injected packet
  // and is back waiting in Read — for a single reader, done with them. False
  // on timeout; true once closed.
  bool WaitConsumed(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for a packet the engine wrote; nullopt on timeout
  // or when closed. Not used for packets forwarded to a linked peer or taken
  // by a write hook.
  std::optional<std::vector<uint8_t>> TakeWritten(std::chrono::milliseconds timeout);
  // Number of packets written by the engine so far (all of them, also those
  // forwarded or hooked).
  uint64_t WrittenCount() const;
  // Every packet the engine writes goes to `hook` instead of the written
  // queue (nullptr restores the queue). Called on the writer's thread.
  void SetWriteHook(std::function<void(std::vector<uint8_t>)> hook);
  // Packets written by this device's engine are injected into `peer` (and
  // vice versa when called on both). Pass nullptr to unlink.
  void LinkTo(MemoryDevice* peer);

  // Changes the MTU and queues EventMTUUpdate.
  void SetMTU(int mtu);
  // Makes MTU() fail with `err` (empty Error clears), to test fallbacks.
  void FailMTU(Error err);
  // Queues EventUp or EventDown.
  void SetUp(bool up);
  // Makes subsequent Write calls fail with `err` (empty Error clears).
  void FailWrites(Error err);
  void SetBatchSize(size_t n) { batchSize_ = n; }

 private:
  mutable std::mutex mu_;
  std::condition_variable readCv_, writtenCv_, eventCv_, consumedCv_;
  int waitingReaders_ = 0;  // Read calls waiting for a packet
  std::string name_;
  int mtu_;
  uint32_t index_;
  std::atomic<size_t> batchSize_{128};  // may change while the engine reads
  bool closed_ = false;
  Error mtuErr_, writeErr_;
  std::deque<std::vector<uint8_t>> inbound_, written_;
  std::deque<uint32_t> events_;
  uint64_t writtenCount_ = 0;
  std::function<void(std::vector<uint8_t>)> hook_;
  MemoryDevice* peer_ = nullptr;
};

}  // namespace tavrio::tun
