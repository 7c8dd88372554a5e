#include "netcfg/callback_registry.h"

#include <vector>

namespace tavrio::netcfg {

uint64_t CallbackRegistry::Add(ChangeNotifier::Callback cb) {
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  callbacks_[id] = std::move(cb);
  return id;
}

void CallbackRegistry::Remove(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    callbacks_.erase(id);
  }
  // Waits for a dispatch in progress; a callback removing itself (or another
  // one) re-enters the recursive lock instead of dead-locking.
  std::lock_guard wait(dispatchMu_);
}

void CallbackRegistry::Dispatch(const ChangeEvent& ev) {
  std::lock_guard d(dispatchMu_);
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, cb] : callbacks_) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    ChangeNotifier::Callback cb;
    {
      std::lock_guard lk(mu_);
      auto it = callbacks_.find(id);
      if (it == callbacks_.end()) continue;
      cb = it->second;
    }
    cb(ev);
  }
}

}  // namespace tavrio::netcfg
