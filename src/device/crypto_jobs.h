// Transport messages on their way through the crypto workers.
//
// A job is one batch of one peer: the TUN reader's packets to seal, or a
// receive batch's messages to open. Jobs are handed to the workers through a
// JobQueue (one wake-up per batch, and none while the workers are busy) and,
// at the same time, appended to the peer's JobSequence in the order their
// counters were assigned or their datagrams arrived. The crypto work runs in
// parallel; whichever worker finds the head of a peer's sequence finished
// sends (or delivers) it and every finished job behind it, so order per peer
// is kept by sequence while nothing waits on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "conn/endpoint.h"
#include "device/awg_settings.h"
#include "device/message_buffer.h"

namespace tavrio::device {

class Peer;
class Keypair;

// Jobs with fewer messages are sealed or opened by the thread that made
// them: a worker's wake-up would cost more than the work.
inline constexpr size_t kMinWorkerJob = 3;
// Larger jobs go to the workers only while their maker has more waiting
// behind them (its read filled the whole batch) and the system has a
// processor to spare. A thread that has caught up with its source seals or
// opens the job itself, with the bytes still in its processor's cache and
// no wake-up; handing them to another processor costs about what the work
// does, which pays only where that processor would otherwise sit idle.
// Under a load one thread cannot carry, reads fill up and the workers share
// the work.

// Packets of one peer to seal under one session, counters already assigned.
struct OutboundJob {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<const AwgSettings> awg;
  struct Packet {
    PacketRef ref;
    uint64_t nonce = 0;
    size_t sealed = 0;  // datagram length once sealed; 0: dropped
  };
  std::vector<Packet> packets;
  std::atomic<bool> done{false};
};

// Transport messages of one peer from one receive batch, in arrival order.
struct InboundJob {
  std::shared_ptr<Peer> peer;
  struct Message {
    std::unique_ptr<MessageBuffer> buf;  // the message starts at the front
    size_t len = 0;
    std::shared_ptr<Keypair> keypair;
    conn::Endpoint src;
    bool opened = false;  // authenticated and decrypted in place
    bool tcpChecked = false;  // a TCP packet whose checksum holds
  };
  std::vector<Message> messages;
  std::atomic<bool> done{false};
};

// Many producers, many workers. Pop blocks until a job arrives or the queue
// is closed and empty; after Close, jobs already queued are still handed
// out so none is lost.
template <class Job>
class JobQueue {
 public:
  // False once closed: the job was not taken and the caller does its work.
  [[nodiscard]] bool Push(const std::shared_ptr<Job>& job) {
    bool wake;
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      jobs_.push_back(job);
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Null once closed and drained.
  std::shared_ptr<Job> Pop() {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.wait(l, [&] { return closed_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return nullptr;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    if (jobs_.empty()) drained_.notify_all();
    return job;
  }

  // Blocks while more than `limit` jobs wait to be taken (the producer's
  // pace), unless the queue is closed.
  void WaitBelow(size_t limit) {
    std::unique_lock l(mu_);
    drained_.wait(l, [&] { return closed_ || jobs_.size() <= limit; });
  }

  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    drained_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::shared_ptr<Job>> jobs_;
  int waiting_ = 0;
  bool closed_ = false;
};

// A peer's jobs in order. Push in order; after marking a job done, call
// Drain: it hands finished jobs from the head to `finish`, one at a time and
// in order, unless another thread is already draining (that thread then
// sees the job: `done` is set before Drain takes the lock).
template <class Job>
class JobSequence {
 public:
  void Push(std::shared_ptr<Job> job) {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }

  template <class Finish>
  void Drain(Finish&& finish) {
    std::unique_lock l(mu_);
    if (draining_) return;
    draining_ = true;
    while (!jobs_.empty() && jobs_.front()->done.load(std::memory_order_acquire)) {
      std::shared_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      finish(*job);
      job.reset();
      l.lock();
    }
    draining_ = false;
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool draining_ = false;
};

}  // namespace tavrio::device
