// A single-threaded epoll loop for the proxy engine: every connection, timer
// and task of one running document is served by the thread inside Run(), so
// nothing holds a thread per connection and handlers need no locks of their
// own.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavrio::proxycore {

class EventLoop {
 public:
  // Receives the ready events (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP …).
  using IoHandler = std::function<void(uint32_t events)>;
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  [[nodiscard]] static Result<std::unique_ptr<EventLoop>> Create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` (level-triggered) for `events`. Loop thread only (or before
  // Run). The descriptor stays the caller's: Remove it before closing it. A
  // handler may Add, Modify or Remove any descriptor, its own included. Handlers must
  // tolerate spurious readiness (EAGAIN): a number removed and reused within
  // one round may see the old one's event.
  [[nodiscard]] Status Add(int fd, uint32_t events, IoHandler handler);
  [[nodiscard]] Status Modify(int fd, uint32_t events);
  void Remove(int fd);

  // Runs `task` once after `delay` on the loop thread. Loop thread only (or
  // before Run). Cancel of a timer that already ran or was cancelled is a
  // no-op.
  TimerId After(std::chrono::milliseconds delay, Task task);
  void Cancel(TimerId id);

  // Runs `task` on the loop thread, in posting order. Any thread. Tasks
  // posted after Stop are dropped.
  void Post(Task task);

  // Serves events, timers and tasks until Stop. Call from one thread only.
  void Run();
  // Makes Run return after the handler or task running now. Any thread.
  void Stop();

  [[nodiscard]] bool InLoopThread() const { return std::this_thread::get_id() == loopThread_; }

 private:
  EventLoop(UniqueFd epoll, UniqueFd wake);
  void RunTasks();
  int NextTimeoutMs() const;
  void RunDueTimers();

  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: Post and Stop wake the loop through it
  std::thread::id loopThread_;
  // Handlers by descriptor; shared so a handler that removes itself stays
  // alive until it returns.
  std::unordered_map<int, std::shared_ptr<IoHandler>> handlers_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Task>> timers_;
  std::unordered_map<TimerId, std::chrono::steady_clock::time_point> timerDue_;
  TimerId nextTimer_ = 1;

  std::mutex mu_;  // guards tasks_, and orders Post against Stop
  std::vector<Task> tasks_;
  std::atomic<bool> stopped_{false};  // written under mu_; read between handlers without it
};

}  // namespace tavrio::proxycore
