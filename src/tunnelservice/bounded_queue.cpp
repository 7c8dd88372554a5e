/*
 * Passes items between threads in order of arrival, with a limit on how many may wait. One mutex
 * guards the items and both flags, and producers and consumers share one condition variable, hence
 * notify_all rather than notify_one. After closing, pushes fail while pops still hand out what is
 * left.
 */
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::tunnelservice {

template <typename T>
bool BoundedQueue<T>::Push(const T& v, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ || items_.size() < cap_; }) || closed_) return false;
  items_.push_back(v);
  cv_.notify_all();
  return true;
}

template <typename T>
std::optional<T> BoundedQueue<T>::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait's result is not needed: timeout, interrupt and close all show up as an empty queue
  // below.
  cv_.wait_for(lk, timeout, [&] { return closed_ || interrupted_ || !items_.empty(); });
  if (items_.empty()) {
    interrupted_ = false;
    return std::nullopt;
  }
  // An interrupt that came with an item stays for the next call.
  T v = items_.front();
  items_.pop_front();
  cv_.notify_all();
  return v;
}

template <typename T>
void BoundedQueue<T>::Interrupt() {
  std::lock_guard lk(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

template <typename T>
void BoundedQueue<T>::CloseQueue() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

template <typename T>
bool BoundedQueue<T>::Closed() {
  std::lock_guard lk(mu_);
  return closed_ && items_.empty();
}

template class BoundedQueue<ChangeRequest>;
template class BoundedQueue<ServiceStatus>;

}  // namespace tavrio::tunnelservice
