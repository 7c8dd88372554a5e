#include "http/connection_pool.h"

#include <curl/curl.h>

namespace tavrio::http {

ConnectionPool::ConnectionPool(size_t maxIdle, std::chrono::seconds idleTimeout)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

ConnectionPool::~ConnectionPool() {
  for (void* m : idle_) curl_multi_cleanup(static_cast<CURLM*>(m));
}

void* ConnectionPool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  CURLM* m = curl_multi_init();
  if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
  return m;
}

void ConnectionPool::Give(void* multi) {
  if (!multi) return;
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi));
}

}  // namespace tavrio::http
