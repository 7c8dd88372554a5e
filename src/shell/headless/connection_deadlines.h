// A deadline for each request's header and body on the bridge's
// connections. A client that trickles its request (a byte now and then,
// which keeps an idle timeout from ever firing) is cut off once its request
// has taken longer than the limit. The clock starts when the connection is
// accepted and again whenever a response has been sent; while a whole
// request is being answered (a method running, an event stream open) the
// connection has no deadline.
//
// Thread-safe. Sweep() shuts the socket down (it never closes the
// descriptor), so the HTTP server sees the connection end and closes it
// itself; Closed() must be called before the server closes the descriptor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace tavrio::shell {

class ConnectionDeadlines {
 public:
  using clock = std::chrono::steady_clock;
  struct entry;

  explicit ConnectionDeadlines(std::chrono::milliseconds limit) : limit_(limit) {}
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // A connection on socket `fd` was accepted; its first request starts now.
  entry* Opened(int fd, clock::time_point now);
  // The whole request arrived: no deadline until Idle.
  void Busy(entry* e);
  // Its response is done: the next request's deadline starts now.
  void Idle(entry* e, clock::time_point now);
  // The connection is about to be closed; `e` is freed.
  void Closed(entry* e);
  // Shuts down every connection past its deadline; returns how many.
  size_t Sweep(clock::time_point now);

 private:
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::set<entry*> open_;
};

}  // namespace tavrio::shell
