// The bookkeeping every ChangeNotifier needs: registered callbacks, dispatch
// one at a time, and removal that waits for a running dispatch to finish
// (except when removing from inside a callback).
#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "netcfg/change_notifier.h"

namespace tavrio::netcfg {

class CallbackRegistry {
 public:
  uint64_t Add(ChangeNotifier::Callback cb);
  void Remove(uint64_t id);
  // Calls every callback registered at the moment of the call that has not
  // been removed meanwhile.
  void Dispatch(const ChangeEvent& ev);

 private:
  std::mutex mu_;            // guards callbacks_, next_
  std::recursive_mutex dispatchMu_;  // held while callbacks run
  std::map<uint64_t, ChangeNotifier::Callback> callbacks_;
  uint64_t next_ = 1;
};

}  // namespace tavrio::netcfg
