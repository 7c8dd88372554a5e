// A pointer written once by one task and read by many: readers see either
// nothing or the whole object, never a half-built one.
#pragma once

#include <memory>
#include <mutex>

namespace tavrio::core {

template <typename T>
class published {
 public:
  // Publishes `value` unless a value is already there; true when it was stored.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // The published object, or nullptr before set().
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace tavrio::core
