// Cancellation and deadlines for everything that waits or touches the network.
//
// A Context is a cheap, copyable handle. Cancelling a context cancels every
// context derived from it; a derived context's deadline is never later than
// its parent's. Err() is empty while the context is live, then the Error
// "context canceled" or "context deadline exceeded". All members are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tavrio {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // The root context: never cancelled, no deadline.
  static Context Background();
  // A child cancelled by the returned context's Cancel() or by its parent.
  static Context WithCancel(const Context& parent);
  // A child that is cancelled at `deadline` (or earlier with its parent).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and its descendants; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // Empty while live; "context canceled" or "context deadline exceeded" after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done and its OnDone callbacks have run, or
  // `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `cb` once when the context is done (at once if it already is). The
  // returned id removes the callback with RemoveCallback before it runs.
  // Callbacks run on the cancelling thread and must not block.
  uint64_t OnDone(Callback cb) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The two errors a context reports.
Error ContextCanceledError();
Error DeadlineExceededError();
// True when err (or a cause) is the deadline error.
bool IsDeadlineExceeded(const Error& err);
bool IsCanceled(const Error& err);

}  // namespace tavrio
