#include "proxycore/engine/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tavrio::proxycore {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Put(char c) const { ASSERT_EQ(::write(w.Get(), &c, 1), 1); }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = EventLoop::Create();
    ASSERT_TRUE(l.ok()) << l.error().Text();
    loop = std::move(*l);
    // A bound for a broken loop, not a speed target: the tests stop it themselves.
    guard = loop->After(milliseconds(20000), [this] {
      ADD_FAILURE() << "the loop was not stopped";
      loop->Stop();
    });
  }
  std::unique_ptr<EventLoop> loop;
  EventLoop::TimerId guard = 0;
};

TEST_F(EventLoopTest, DescriptorsAddModifyRemove) {
  Pipe p;
  std::vector<std::string> seen;
  ASSERT_TRUE(loop->Add(p.r.Get(), EPOLLIN,
                        [&](uint32_t ev) {
                          char c = 0;
                          ASSERT_TRUE(ev & EPOLLIN);
                          ASSERT_EQ(::read(p.r.Get(), &c, 1), 1);
                          seen.emplace_back(1, c);
                          if (c == 'b') {
                            // Level-triggered: unread bytes keep coming once watched again.
                            ASSERT_TRUE(loop->Modify(p.r.Get(), 0).ok());
                            loop->After(milliseconds(1),
                                        [&] { ASSERT_TRUE(loop->Modify(p.r.Get(), EPOLLIN).ok()); });
                          }
                          if (c == 'c') {
                            loop->Remove(p.r.Get());
                            p.Put('d');  // never seen: removed
                            loop->After(milliseconds(5), [&] { loop->Stop(); });
                          }
                        })
                  .ok());
  ASSERT_TRUE(loop->Add(p.w.Get(), EPOLLOUT,
                        [&](uint32_t ev) {
                          ASSERT_TRUE(ev & EPOLLOUT);
                          loop->Remove(p.w.Get());
                          p.Put('a');
                          p.Put('b');
                          p.Put('c');
                        })
                  .ok());
  // The same descriptor twice is refused; an unknown one cannot be modified.
  EXPECT_FALSE(loop->Add(p.r.Get(), EPOLLIN, [](uint32_t) {}).ok());
  EXPECT_FALSE(loop->Modify(12345, EPOLLIN).ok());
  loop->Remove(12345);  // unknown: nothing happens
  loop->Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // Removed descriptors can be added again.
  EXPECT_TRUE(loop->Add(p.r.Get(), EPOLLIN, [](uint32_t) {}).ok());
}

TEST_F(EventLoopTest, HandlerRemovingItselfOrAnotherOfTheSameRound) {
  Pipe a, b;
  a.Put('x');
  b.Put('x');
  int calls = 0;
  // Whichever runs first removes both (and destroys its own handler's
  // captures); the other must not run, and the first must finish safely.
  auto handler = [&, token = std::make_shared<int>(7)](uint32_t) {
    ++calls;
    loop->Remove(a.r.Get());
    loop->Remove(b.r.Get());
    EXPECT_EQ(*token, 7);  // still alive though its handler was removed
    loop->Post([&] { loop->Stop(); });
  };
  ASSERT_TRUE(loop->Add(a.r.Get(), EPOLLIN, handler).ok());
  ASSERT_TRUE(loop->Add(b.r.Get(), EPOLLIN, handler).ok());
  loop->Run();
  EXPECT_EQ(calls, 1);
}

TEST_F(EventLoopTest, TimersRunInDueOrderAndCancel) {
  std::string order;
  loop->After(milliseconds(40), [&] {
    order += 'D';
    loop->Stop();
  });
  loop->After(milliseconds(10), [&] { order += 'B'; });
  const auto cancelled = loop->After(milliseconds(20), [&] { order += 'x'; });
  loop->After(milliseconds(0), [&] { order += 'A'; });
  loop->After(milliseconds(10), [&] { order += 'C'; });  // same due time as B: after it
  EventLoop::TimerId sibling = 0;
  loop->After(milliseconds(30), [&] {
    order += 'c';
    loop->Cancel(sibling);  // due at the same moment, not yet run
  });
  sibling = loop->After(milliseconds(30), [&] { order += 'y'; });
  loop->Cancel(cancelled);
  loop->Cancel(cancelled);  // twice: no-op
  loop->Cancel(987654);     // unknown: no-op
  const auto ran = loop->After(milliseconds(0), [&] { order += '0'; });
  loop->Run();
  loop->Cancel(ran);  // already ran: no-op
  EXPECT_EQ(order, "A0BCcD");
}

TEST_F(EventLoopTest, TimerSetFromATimerRuns) {
  int rounds = 0;
  std::function<void()> tick = [&] {
    if (++rounds == 5) {
      loop->Stop();
      return;
    }
    loop->After(milliseconds(rounds % 2), tick);
  };
  loop->After(milliseconds(0), tick);
  loop->Run();
  EXPECT_EQ(rounds, 5);
}

TEST_F(EventLoopTest, PostFromOtherThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::vector<int>> got(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  posters.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop->Post([&, t, i] {
          EXPECT_TRUE(loop->InLoopThread());
          got[t].push_back(i);
          if (done.fetch_add(1) + 1 == kThreads * kTasks) loop->Stop();
        });
      }
    });
  }
  std::thread runner([&] { loop->Run(); });
  for (auto& p : posters) p.join();
  runner.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(got[t][i], i) << "thread " << t;
  }
}

TEST_F(EventLoopTest, StopFromAnotherThreadWakesAnIdleLoop) {
  loop->Cancel(guard);  // nothing else to wake it: only Stop can
  std::atomic<bool> running{false};
  loop->Post([&] { running = true; });
  std::thread runner([&] { loop->Run(); });
  while (!running) std::this_thread::yield();
  loop->Stop();
  runner.join();
  // Tasks posted after Stop are dropped, and Run does not serve them.
  bool ran = false;
  loop->Post([&] { ran = true; });
  loop->Run();
  EXPECT_FALSE(ran);
}

TEST_F(EventLoopTest, StopEndsTheRoundAfterTheRunningHandler) {
  // Tasks: the second must not run after the first stopped the loop.
  {
    std::string order;
    loop->Post([&] {
      order += 'a';
      loop->Stop();
    });
    loop->Post([&] { order += 'b'; });
    loop->Run();
    EXPECT_EQ(order, "a");
  }
  // Descriptors ready in the same round, and a due timer.
  auto l = EventLoop::Create();
  ASSERT_TRUE(l.ok());
  loop = std::move(*l);
  loop->After(milliseconds(20000), [this] { loop->Stop(); });  // bound for a broken loop
  Pipe a, b;
  a.Put('x');
  b.Put('x');
  int calls = 0;
  bool timer = false;
  auto stopper = [&](uint32_t) {
    ++calls;
    loop->Stop();
  };
  ASSERT_TRUE(loop->Add(a.r.Get(), EPOLLIN, stopper).ok());
  ASSERT_TRUE(loop->Add(b.r.Get(), EPOLLIN, stopper).ok());
  loop->After(milliseconds(0), [&] { timer = true; });
  loop->Run();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(timer);
}

}  // namespace
}  // namespace tavrio::proxycore
