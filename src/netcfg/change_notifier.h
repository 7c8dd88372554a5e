// Notifications of changes to the kernel's link, address and route tables.
//
// Callbacks run on the notifier's own thread, one at a time. After
// Unsubscribe (or destroying the Subscription) returns, the callback is not
// running and will not run again — unless Unsubscribe is called from inside
// that very callback, where it only prevents later calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "netcfg/records.h"

namespace tavrio::netcfg {

struct ChangeEvent {
  enum class Kind {
    LinkChanged,     // a link appeared or one of its parameters changed
    LinkRemoved,
    AddressAdded,
    AddressRemoved,
    RouteAdded,
    RouteRemoved,
    Overrun,         // notifications were lost; re-read whatever matters
  };
  Kind kind = Kind::Overrun;
  int family = 0;  // AF_INET / AF_INET6 for addresses and routes, 0 otherwise
  std::optional<Link> link;
  std::optional<Address> address;
  std::optional<Route> route;
};

class ChangeNotifier;

// Owns one registration; destroying it unsubscribes.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<ChangeNotifier> n, uint64_t id) : notifier_(std::move(n)), id_(id) {}
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();
  bool Active() const { return id_ != 0; }

 private:
  std::weak_ptr<ChangeNotifier> notifier_;
  uint64_t id_ = 0;
};

class ChangeNotifier : public std::enable_shared_from_this<ChangeNotifier> {
 public:
  using Callback = std::function<void(const ChangeEvent&)>;
  virtual ~ChangeNotifier() = default;

  [[nodiscard]] Subscription Subscribe(Callback cb) { return Subscription(weak_from_this(), Add(std::move(cb))); }

  // Registration primitives; prefer Subscribe().
  virtual uint64_t Add(Callback cb) = 0;
  virtual void Remove(uint64_t id) = 0;
};

}  // namespace tavrio::netcfg
