// An in-memory conn::Bind for tests: binds attached to one MemoryNetwork
// exchange datagrams by endpoint (addresses 127.0.0.1 / ::1 and the port
// returned by Open) without touching the system.
//
// The network records every datagram sent (sender port, destination,
// length, bytes) for size checks, can drop datagrams through a filter, and
// honours the blackhole flag of BindSocketToInterface4/6.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "conn/bind.h"

namespace tavrio::conn {

struct SentDatagram {
  uint16_t fromPort = 0;
  Endpoint to;
  std::vector<uint8_t> bytes;
};

class MemoryBind;

class MemoryNetwork {
 public:
  // A new bind attached to this network (closed until Open).
  std::unique_ptr<MemoryBind> NewBind();

  // Every datagram sent so far, in send order (also those dropped).
  std::vector<SentDatagram> Sent() const;
  void ClearSent();
  // Datagrams for which filter returns false are dropped (after recording).
  void SetFilter(std::function<bool(const SentDatagram&)> filter);

 private:
  friend class MemoryBind;
  void deliver(SentDatagram d);
  bool attach(uint16_t& port, MemoryBind* b);
  void detach(uint16_t port, MemoryBind* b);

  mutable std::mutex mu_;
  std::map<uint16_t, MemoryBind*> ports_;
  std::vector<SentDatagram> sent_;
  std::function<bool(const SentDatagram&)> filter_;
  uint16_t nextPort_ = 40000;
};

class MemoryBind : public Bind {
 public:
  explicit MemoryBind(MemoryNetwork* net) : net_(net) {}
  ~MemoryBind() override;

  [[nodiscard]] Result<OpenResult> Open(uint16_t port) override;
  [[nodiscard]] Status Close() override;
  [[nodiscard]] Status SetMark(uint32_t mark) override;
  [[nodiscard]] Status Send(std::span<const std::span<const uint8_t>> bufs,
                            const Endpoint& ep) override;
  [[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 128; }
  [[nodiscard]] Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) override;
  [[nodiscard]] Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) override;

  uint32_t Mark() const;
  uint16_t Port() const;

 private:
  friend class MemoryNetwork;
  void push(std::vector<uint8_t> bytes, Endpoint from);
  Result<size_t> receive(bool v6, uint64_t gen, std::span<const std::span<uint8_t>> bufs,
                         std::span<size_t> sizes, std::span<Endpoint> eps);

  MemoryNetwork* net_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t generation_ = 0;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  uint32_t ifindex4_ = 0, ifindex6_ = 0;
  bool blackhole4_ = false, blackhole6_ = false;
  std::deque<std::pair<std::vector<uint8_t>, Endpoint>> queue4_, queue6_;
};

}  // namespace tavrio::conn
