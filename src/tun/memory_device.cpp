/*
 * A tun::Device kept in memory, with packets moving through queues instead of a kernel interface.
 * Inject fills the queue that Read drains, while Write passes packets to a hook, else to a linked
 * peer's Inject, else to a queue emptied by TakeWritten. SetMTU and SetUp feed the event queue
 * behind NextEvent. One mutex guards the queues and settings, and Close wakes the waiters on all
 * four condition variables.
 */
#include "tun/memory_device.h"

#include <algorithm>
#include <cstring>

namespace tavrio::tun {
namespace {

Error closedError() { return Error::WithPayload("tun device is closed", ClosedError{}); }

}  // namespace

MemoryDevice::MemoryDevice(std::string name, int mtu, uint32_t index)
    : name_(std::move(name)), mtu_(mtu), index_(index) {}

MemoryDevice::~MemoryDevice() {
  (void)Close();
  std::lock_guard lock(mu_);
  // A linked peer must not forward into a destroyed device.
  if (peer_ && peer_->peer_ == this) peer_->peer_ = nullptr;
}

Result<size_t> MemoryDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) {
  const size_t max = std::min({bufs.size(), sizes.size(), batchSize_.load()});
  if (max == 0) return Error("no buffers to read into");
  std::unique_lock lock(mu_);
  // Announces that this reader is back for more, which is how WaitConsumed learns that the
  // previous batch has been dealt with.
  ++waitingReaders_;
  consumedCv_.notify_all();
  readCv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  --waitingReaders_;
  if (closed_) return closedError();
  size_t n = 0;
  while (n < max && !inbound_.empty()) {
    auto& pkt = inbound_.front();
    const auto buf = bufs[n];
    // A packet larger than the room is cut, and its remainder is lost with the pop below. With a
    // 1500-byte buffer and offset 16, a 1500-byte packet arrives as 1484 bytes; a buffer shorter
    // than the offset yields size 0.
    const size_t room = buf.size() > offset ? buf.size() - offset : 0;
    const size_t len = std::min(room, pkt.size());
    if (len) std::memcpy(buf.data() + offset, pkt.data(), len);
    sizes[n] = len;
    inbound_.pop_front();
    ++n;
  }
  return n;
}

Result<size_t> MemoryDevice::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::function<void(std::vector<uint8_t>)> hook;
  MemoryDevice* peer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closedError();
    if (writeErr_) return writeErr_;
    // Copied so that the hook and the peer run without mu_ held: a hook may call back into this
    // device, and two linked devices writing to each other do not deadlock.
    hook = hook_;
    peer = peer_;
  }
  size_t n = 0;
  for (const auto& b : bufs) {
    // Checked packet by packet, so those earlier in the batch have already been delivered when
    // this fails.
    if (b.size() < offset) return Error("packet buffer shorter than offset");
    std::vector<uint8_t> pkt(b.begin() + static_cast<long>(offset), b.end());
    {
      std::lock_guard lock(mu_);
      // Counts hooked and forwarded packets too, not just those kept for TakeWritten.
      ++writtenCount_;
      if (!hook && !peer) {
        written_.push_back(std::move(pkt));
        writtenCv_.notify_all();
        ++n;
        continue;
      }
    }
    if (hook) {
      hook(std::move(pkt));
    } else {
      peer->Inject(std::move(pkt));
    }
    ++n;
  }
  return n;
}

Result<int> MemoryDevice::MTU() {
  std::lock_guard lock(mu_);
  if (closed_) return closedError();
  if (mtuErr_) return mtuErr_;
  return mtu_;
}

Result<std::string> MemoryDevice::Name() {
  std::lock_guard lock(mu_);
  if (closed_) return closedError();
  return name_;
}

Result<uint32_t> MemoryDevice::NextEvent() {
  std::unique_lock lock(mu_);
  eventCv_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (closed_) return closedError();
  const uint32_t ev = events_.front();
  events_.pop_front();
  return ev;
}

Status MemoryDevice::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return OK();
  closed_ = true;
  // Unread packets are dropped, but written_ is kept, so TakeWritten can still drain it after
  // closing.
  inbound_.clear();
  readCv_.notify_all();
  consumedCv_.notify_all();
  writtenCv_.notify_all();
  eventCv_.notify_all();
  return OK();
}

void MemoryDevice::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  inbound_.push_back(std::move(packet));
  readCv_.notify_one();
}

// An empty queue is not enough, because a reader may still be working on the packets it just took;
// one must also be waiting in Read again. Closing also gives true, a time-out false.
bool MemoryDevice::WaitConsumed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return consumedCv_.wait_for(lock, timeout,
                              [&] { return closed_ || (inbound_.empty() && waitingReaders_ > 0); });
}

std::optional<std::vector<uint8_t>> MemoryDevice::TakeWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  writtenCv_.wait_for(lock, timeout, [&] { return closed_ || !written_.empty(); });
  if (written_.empty()) return std::nullopt;
  auto pkt = std::move(written_.front());
  written_.pop_front();
  return pkt;
}

uint64_t MemoryDevice::WrittenCount() const {
  std::lock_guard lock(mu_);
  return writtenCount_;
}

void MemoryDevice::SetWriteHook(std::function<void(std::vector<uint8_t>)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// Links one direction: traffic both ways needs a call on each device. A hook, when set, takes
// precedence over the peer.
void MemoryDevice::LinkTo(MemoryDevice* peer) {
  std::lock_guard lock(mu_);
  peer_ = peer;
}

void MemoryDevice::SetMTU(int mtu) {
  std::lock_guard lock(mu_);
  mtu_ = mtu;
  events_.push_back(EventMTUUpdate);
  eventCv_.notify_all();
}

void MemoryDevice::FailMTU(Error err) {
  std::lock_guard lock(mu_);
  mtuErr_ = std::move(err);
}

void MemoryDevice::SetUp(bool up) {
  std::lock_guard lock(mu_);
  events_.push_back(up ? EventUp : EventDown);
  eventCv_.notify_all();
}

void MemoryDevice::FailWrites(Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

}  // namespace tavrio::tun
