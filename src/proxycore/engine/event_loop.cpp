/*
 * Multiplexes descriptors, timers and posted tasks on one thread. Each round of Run waits in epoll
 * no longer than the earliest timer allows, then serves ready descriptors, then posted tasks, then
 * due timers. Other threads come in only through Post and Stop, which change state under the mutex
 * and write to an eventfd to end the wait. Handlers and timers have no lock and so belong to the
 * loop thread.
 */
#include "proxycore/engine/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/sys_error.h"

namespace tavrio::proxycore {

Result<std::unique_ptr<EventLoop>> EventLoop::Create() {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return SysError("epoll_create1");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The eventfd is not entered in handlers_; Run recognises it by its number.
  ev.data.fd = wake.Get();
  if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) return SysError("epoll_ctl(eventfd)");
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(ep), std::move(wake)));
}

// The creating thread counts as the loop thread until Run replaces it, so InLoopThread() also
// holds during setup.
EventLoop::EventLoop(UniqueFd epoll, UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), loopThread_(std::this_thread::get_id()) {}

EventLoop::~EventLoop() = default;

Status EventLoop::Add(int fd, uint32_t events, IoHandler handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // Registering first means a failure, such as a descriptor already watched, leaves the existing
  // handler untouched.
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return SysError("epoll_ctl(add)");
  handlers_[fd] = std::make_shared<IoHandler>(std::move(handler));
  return {};
}

Status EventLoop::Modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0) return SysError("epoll_ctl(mod)");
  return {};
}

void EventLoop::Remove(int fd) {
  if (handlers_.erase(fd) == 0) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::After(std::chrono::milliseconds delay, Task task) {
  // Ids start at 1, so callers such as ProxyProbe can use 0 for "no timer".
  const TimerId id = nextTimer_++;
  const auto due = std::chrono::steady_clock::now() + delay;
  timers_.emplace(due, std::make_pair(id, std::move(task)));
  timerDue_[id] = due;
  return id;
}

void EventLoop::Cancel(TimerId id) {
  const auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  // Several timers may share one due time, so the id decides which of them goes.
  auto [first, last] = timers_.equal_range(it->second);
  for (auto t = first; t != last; ++t) {
    if (t->second.first == id) {
      timers_.erase(t);
      break;
    }
  }
  timerDue_.erase(it);
}

void EventLoop::Post(Task task) {
  {
    const std::lock_guard lock(mu_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up".
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void EventLoop::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopped_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void EventLoop::RunTasks() {
  std::vector<Task> batch;
  {
    const std::lock_guard lock(mu_);
    // Tasks run without the mutex and may therefore Post; what they add runs in the next round,
    // which their eventfd write starts at once.
    batch.swap(tasks_);
  }
  for (size_t i = 0; i < batch.size() && !stopped_; ++i) batch[i]();
}

int EventLoop::NextTimeoutMs() const {
  // -1 makes epoll_wait sleep until a descriptor is ready.
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up so a timer never fires early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::RunDueTimers() {
  // Read once, so a timer that keeps re-arming itself with a positive delay waits for a later
  // round instead of holding the loop here.
  const auto now = std::chrono::steady_clock::now();
  while (!stopped_ && !timers_.empty() && timers_.begin()->first <= now) {
    // Taken out of both maps before it runs, so the callback can add or cancel timers freely, and
    // cancelling its own id does nothing.
    auto node = timers_.extract(timers_.begin());
    timerDue_.erase(node.mapped().first);
    node.mapped().second();
  }
}

void EventLoop::Run() {
  loopThread_ = std::this_thread::get_id();
  std::array<epoll_event, 256> events{};
  for (;;) {
    if (stopped_) return;
    const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    // After EINTR n is -1, so the descriptor loop is skipped but tasks and timers still get their
    // turn.
    if (n < 0 && errno != EINTR) return;  // only EBADF/EINVAL: the loop is unusable
    for (int i = 0; i < n && !stopped_; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.Get()) {
        // Reading resets the counter; otherwise the level-triggered eventfd would end every later
        // wait at once.
        uint64_t count = 0;
        (void)!::read(wake_.Get(), &count, sizeof count);
        continue;
      }
      const auto it = handlers_.find(fd);
      if (it == handlers_.end()) continue;  // removed by an earlier handler of this round
      const std::shared_ptr<IoHandler> keep = it->second;
      (*keep)(events[i].events);
    }
    RunTasks();
    RunDueTimers();
  }
}

}  // namespace tavrio::proxycore
