// Helpers for tests of the binds: caller-side receive slots, receiving
// a number of datagrams from a receive function, sending byte vectors.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <utility>
#include <vector>

#include "conn/bind.h"

namespace tavrio::conn::bindtest {

using Bytes = std::vector<uint8_t>;

struct RecvBatch {
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<Endpoint> eps;
  explicit RecvBatch(size_t n, size_t size = 2076)
      : storage(n, Bytes(size)), bufs(storage.begin(), storage.end()), sizes(n), eps(n) {}
  Bytes at(size_t i) const {
    return Bytes(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
  }
};

// Receives until `want` datagrams arrived (or 3 s passed), `slots` slots of
// `slotSize` bytes per call. On a timeout `owner`, when given, is closed so
// the waiting receiver returns.
inline std::vector<std::pair<Bytes, Endpoint>> receive(const ReceiveFunc& fn, size_t want, size_t slots = 16,
                                                       size_t slotSize = 2076, Bind* owner = nullptr) {
  std::vector<std::pair<Bytes, Endpoint>> got;
  auto f = std::async(std::launch::async, [&] {
    RecvBatch rb(slots, slotSize);
    while (got.size() < want) {
      auto n = fn(rb.bufs, rb.sizes, rb.eps);
      if (!n.ok()) return;
      for (size_t i = 0; i < *n; ++i) got.emplace_back(rb.at(i), rb.eps[i]);
    }
  });
  if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out after " << got.size() << " of " << want << " datagrams";
    if (owner) (void)owner->Close();
  }
  f.wait();
  return got;
}

inline Status sendAll(Bind& b, const std::vector<Bytes>& dgrams, const Endpoint& to) {
  std::vector<std::span<const uint8_t>> spans(dgrams.begin(), dgrams.end());
  return b.Send(spans, to);
}

}  // namespace tavrio::conn::bindtest
