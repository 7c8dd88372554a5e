/*
 * Implements contexts as shared states linked from child to parent. A child registers a callback
 * with its parent, so a cancellation travels down the tree as each state runs its callbacks.
 * Deadlines sit in one queue served by a single thread, which cancels a state when its time comes.
 * Links to parents, children and queued states are weak, so only Context handles keep a state
 * alive for long.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/named_thread.h"

namespace tavrio {
namespace {

struct CanceledTag {};
struct DeadlineTag {};

}  // namespace

Error ContextCanceledError() { return Error::WithPayload("context canceled", CanceledTag{}); }
Error DeadlineExceededError() { return Error::WithPayload("context deadline exceeded", DeadlineTag{}); }
bool IsDeadlineExceeded(const Error& err) { return err.Find<DeadlineTag>() != nullptr; }
bool IsCanceled(const Error& err) { return err.Find<CanceledTag>() != nullptr; }

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  bool settled = false;  // err is set and every callback has run
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, Callback> callbacks;
  // Starts at 1, so the 0 that OnDone returns for a callback already run matches no entry, and
  // erasing it does nothing.
  uint64_t nextID = 1;
  std::weak_ptr<State> parent;
  uint64_t parentCallbackID = 0;

  // Drops the callback left in the parent; a long-lived parent would otherwise collect one entry
  // per child that ever existed.
  ~State() {
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentCallbackID);
    }
  }

  // Returns true when this call did the cancelling.
  bool cancel(const Error& why) {
    std::map<uint64_t, Callback> cbs;
    {
      std::lock_guard lk(mu);
      // The first cancellation wins: if a deadline fires and Cancel() follows, the error stays
      // "context deadline exceeded".
      if (err) return false;
      err = why;
      cbs.swap(callbacks);
    }
    // Run without `mu`, so a callback may call Done, Err or OnDone on this same context without
    // deadlocking.
    for (auto& [id, cb] : cbs) cb();
    {
      // Set only now, so a waiter that wakes up knows the callbacks have finished.
      std::lock_guard lk(mu);
      settled = true;
    }
    cv.notify_all();
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentCallbackID);
    }
    return true;
  }
};

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { NamedThread("ctx-deadlines", [this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Each wake-up looks at the front of the queue again, so a newly added earlier deadline
      // shortens the wait.
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      // Released while cancelling, because the callbacks may create a context with a deadline and
      // so call Add, which needs this lock.
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(DeadlineExceededError());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  // A strong pointer in the callback would let the parent keep the child alive, and its destructor
  // could not remove the entry.
  std::weak_ptr<State> weak = s;
  // Register with the parent; if it is already done, the callback runs now.
  uint64_t id = parent.OnDone([weak, ps = std::weak_ptr<State>(parent.s_)] {
    auto child = weak.lock();
    auto p = ps.lock();
    // `err` is written once, before callbacks run, so it is read here without the parent's lock.
    if (child) child->cancel(p ? p->err : ContextCanceledError());
  });
  {
    std::lock_guard lk(s->mu);
    s->parentCallbackID = id;
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lk(c.s_->mu);
    // An inherited deadline that is no later stays: with a parent at 5 s, asking for 10 s keeps 5
    // s and queues nothing.
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;
    c.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.s_->cancel(DeadlineExceededError());
  } else {
    DeadlineTimer::Get().Add(deadline, c.s_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { s_->cancel(ContextCanceledError()); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  // Waits for `settled`, not `err`, so Done() can already be true while this still waits for
  // callbacks.
  return s_->cv.wait_for(lk, timeout, [&] { return s_->settled; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->settled; });
}

uint64_t Context::OnDone(Callback cb) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  // Called after the lock is released, for the same reason as in cancel.
  cb();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace tavrio
