// The tunnel runner: one AWG tunnel inside this process, from configuration
// text to a working interface and back. One runner per start attempt.
//
// Start launches the service task and returns at once; what fails later is
// seen through IsRunning, Wait and the exit error queue (capacity 1). Exit
// errors carry services::ServiceCode.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "tunnelservice/runner_options.h"

namespace tavrio::tunnelservice {

// Whether the process may configure the network (effective CAP_NET_ADMIN).
bool IsElevated();

// Control requests the runner accepts and the states it reports.
enum ControlCode : uint32_t { ControlStop = 1, ControlInterrogate = 4, ControlShutdown = 5 };
enum ServiceState : uint32_t { StateStartPending = 2, StateStopPending = 3, StateRunning = 4 };

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t currentStatus = 0;
};
struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;  // bit 0: stop, bit 2: shutdown
};

// A bounded queue with waits, for requests and status reports.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t cap) : cap_(cap) {}
  // Waits up to `timeout` for room; false when there was none.
  bool Push(const T& v, std::chrono::milliseconds timeout);
  bool TryPush(const T& v) { return Push(v, std::chrono::milliseconds(0)); }
  // Waits up to `timeout` for an item; none when the time is up, the queue
  // is closed and empty, or Interrupt was called (the first Pop after it
  // that finds no item takes the interrupt).
  std::optional<T> Pop(std::chrono::milliseconds timeout);
  // Ends a waiting Pop (or the next one) without an item, so a consumer
  // waiting for requests can look at its other sources.
  void Interrupt();
  void CloseQueue();
  bool Closed();

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool interrupted_ = false;
};

class tunnelServiceImpl;

class TunnelManager {
 public:
  TunnelManager(std::string confString, std::string tunnelName, RunnerOptions opts = DefaultRunnerOptions());
  ~TunnelManager();

  [[nodiscard]] Status Start();
  [[nodiscard]] Status Stop();
  bool IsRunning();
  [[nodiscard]] Status Wait();
  // Takes the exit error without waiting, if one is queued.
  std::optional<Error> TakeExitError();

  const std::string& TunnelName() const { return tunnelName_; }
  // The status reports of the service routine (kept for observers; the
  // program itself does not read them).
  std::shared_ptr<BoundedQueue<ServiceStatus>> Changes();

 private:
  std::string tunnelName_;
  std::string confString_;
  RunnerOptions opts_;
  std::shared_ptr<tunnelServiceImpl> service_;
  std::thread task_;
  std::mutex mu_;
  bool running_ = false;
  bool started_ = false;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  bool done_ = true;  // the completion group: true while no task runs
  std::mutex errMu_;
  std::condition_variable errCv_;
  std::optional<Error> errChan_;
  std::shared_ptr<BoundedQueue<ChangeRequest>> requests_;
  std::shared_ptr<BoundedQueue<ServiceStatus>> changes_;
};

// Creates a runner; nothing runs yet.
std::unique_ptr<TunnelManager> NewTunnelManager(const std::string& confString, const std::string& tunnelName,
                                                RunnerOptions opts = DefaultRunnerOptions());

}  // namespace tavrio::tunnelservice
