/*
 * Checks how cancellation and deadlines pass through a tree of contexts: down to descendants, not
 * up to the parent. Waits that must succeed get five seconds against deadlines of at most 50 ms,
 * so a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrio {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  // The hour is far beyond the test's run time, so only the cancelled child can end the
  // grandchild, and its error must be the cancel one.
  Context grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_TRUE(IsCanceled(grandchild.Err()));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresAndRunsCallbacks) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<int> calls{0};
  ctx.OnDone([&] { ++calls; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  // Reading the count with no further wait needs the callback to have run before WaitFor returns.
  EXPECT_EQ(calls.load(), 1);
  // A callback added after the end runs at once.
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ChildDeadlineIsNeverLaterThanParent) {
  Context parent = Context::WithTimeout(Context::Background(), 30ms);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(IsDeadlineExceeded(child.Err()));
}

TEST(ContextTest, WaitForTimesOutOnLiveContextAndRemovedCallbackNeverRuns) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(20ms));
  bool ran = false;
  uint64_t id = ctx.OnDone([&] { ran = true; });
  ctx.RemoveCallback(id);
  std::thread t([&] { ctx.Cancel(); });
  ctx.Wait();
  // The join must come before the read of ran, a plain bool that a callback still registered could
  // write from the cancelling thread.
  t.join();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  Context child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsCanceled(child.Err()));
}

}  // namespace
}  // namespace tavrio
