// Idle connections kept between the requests of one transport.
//
// libcurl keeps connections in the cache of a multi handle, so the pool holds
// idle multi handles: a request takes one (or a new one), runs on it alone
// and gives it back. At most `maxIdle` handles are kept, each allowed one
// cached connection, so at most `maxIdle` idle connections exist in total;
// libcurl closes a connection idle for longer than `idleTimeout` instead of
// reusing it. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrio::http {

class ConnectionPool {
 public:
  ConnectionPool(size_t maxIdle, std::chrono::seconds idleTimeout);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::chrono::seconds IdleTimeout() const { return idleTimeout_; }

  // A multi handle (a CURLM*) for one request; nullptr when none can be made.
  void* Take();
  // Returns a handle from Take; it is closed when the pool is full.
  void Give(void* multi);

 private:
  const size_t maxIdle_;
  const std::chrono::seconds idleTimeout_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace tavrio::http
