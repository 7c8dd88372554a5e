/*
 * Keeps a heap entry for every open connection in one set under one mutex. An entry alternates
 * between Busy and Idle until Closed frees it, so its pointer must not be used after that.
 */
#include "shell/headless/connection_deadlines.h"

#include <sys/socket.h>

namespace tavrio::shell {

struct ConnectionDeadlines::entry {
  int fd = -1;
  clock::time_point started;
  bool busy = false;
  bool cut = false;
};

ConnectionDeadlines::~ConnectionDeadlines() {
  for (entry* e : open_) delete e;
}

ConnectionDeadlines::entry* ConnectionDeadlines::Opened(int fd, clock::time_point now) {
  auto* e = new entry{fd, now};
  std::lock_guard lk(mu_);
  open_.insert(e);
  return e;
}

void ConnectionDeadlines::Busy(entry* e) {
  if (!e) return;
  std::lock_guard lk(mu_);
  e->busy = true;
}

void ConnectionDeadlines::Idle(entry* e, clock::time_point now) {
  if (!e) return;
  std::lock_guard lk(mu_);
  e->busy = false;
  e->started = now;
}

void ConnectionDeadlines::Closed(entry* e) {
  if (!e) return;
  {
    std::lock_guard lk(mu_);
    open_.erase(e);
  }
  delete e;
}

size_t ConnectionDeadlines::Sweep(clock::time_point now) {
  size_t n = 0;
  // Under the lock: Closed() cannot run meanwhile, so every descriptor here
  // is still open and still this connection's.
  std::lock_guard lk(mu_);
  for (entry* e : open_) {
    // Time equal to the limit already counts as late: with 10000 ms, a request started 10000 ms
    // ago is cut. The cut flag keeps later sweeps from counting it again.
    if (e->busy || e->cut || now - e->started < limit_) continue;
    ::shutdown(e->fd, SHUT_RDWR);
    e->cut = true;
    ++n;
  }
  return n;
}

}  // namespace tavrio::shell
