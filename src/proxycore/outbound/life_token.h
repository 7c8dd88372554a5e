// Lets code that calls out to a handler notice that the handler destroyed
// the object it was called from (handlers may destroy their stream from any
// callback), so it touches none of its members afterwards.
#pragma once

#include <memory>

namespace tavrio::proxycore {

class LifeToken {
 public:
  LifeToken() : alive_(std::make_shared<char>()) {}
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  // Expires when the owner is destroyed. Take it before a handler call and
  // test it after: `auto alive = life_.Watch(); h.OnData(...); if (alive.expired()) return;`
  [[nodiscard]] std::weak_ptr<char> Watch() const { return alive_; }

 private:
  std::shared_ptr<char> alive_;
};

}  // namespace tavrio::proxycore
