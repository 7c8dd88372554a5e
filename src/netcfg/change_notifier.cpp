#include "netcfg/change_notifier.h"

namespace tavrio::netcfg {

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    notifier_ = std::move(o.notifier_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ != 0) {
    if (auto n = notifier_.lock()) n->Remove(id_);
  }
  id_ = 0;
  notifier_.reset();
}

}  // namespace tavrio::netcfg
