/*
 * Checks how published log events reach their subscribers. Each subscription has a queue of its
 * own, which Publish fills and Next empties in order. Ending a subscription, singly or through
 * CloseAll, makes Next return nothing once the queue is empty, and that ends a reader's loop.
 */
#include "proxycore/log_stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrio::proxycore {
namespace {

TEST(LogStreamTest, EveryLiveSubscriberGetsEveryEventInOrder) {
  LogStream s;
  auto a = s.Subscribe();
  auto b = s.Subscribe();
  s.Publish(LevelInfo, "one");
  s.Publish(LevelError, "TUN two");
  for (auto* sub : {&a, &b}) {
    auto e1 = (*sub)->Next();
    auto e2 = (*sub)->Next();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->text, "one");
    EXPECT_EQ(e2->level, LevelError);
    EXPECT_EQ(e2->text, "TUN two");
  }
  s.Unsubscribe(a);
  s.Publish(LevelInfo, "three");
  EXPECT_FALSE(a->Next()) << "an ended subscription yields nothing new";
  EXPECT_EQ(b->Next()->text, "three");
}

TEST(LogStreamTest, EndWakesABlockedReaderAfterItDrainsTheQueue) {
  LogStream s;
  auto sub = s.Subscribe();
  s.Publish(LevelDebug, "queued");
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto ev = sub->Next()) got.push_back(ev->text);
  });
  // May come before the reader's first Next or while it is blocked there; in both cases "queued"
  // must be delivered before the loop ends.
  s.CloseAll();
  reader.join();
  EXPECT_EQ(got, std::vector<std::string>{"queued"});
}

TEST(LogStreamTest, ASlowReaderLosesTheOldestEventsNotThePublisher) {
  LogStream s;
  // With room for two, publishing 0 to 4 pushes out 0, 1 and 2, which Dropped counts.
  auto sub = s.Subscribe(2);
  for (int i = 0; i < 5; ++i) s.Publish(LevelInfo, std::to_string(i));
  EXPECT_EQ(sub->Dropped(), 3u);
  EXPECT_EQ(sub->Next()->text, "3");
  EXPECT_EQ(sub->Next()->text, "4");
}

TEST(LogStreamTest, LevelNames) {
  const std::pair<int, const char*> cases[] = {{0, "debug"},  {1, "info"},    {2, "warning"}, {3, "error"},
                                               {4, "silent"}, {5, "unknown"}, {-1, "unknown"}};
  for (auto [level, name] : cases) EXPECT_STREQ(LevelName(level), name) << level;
}

}  // namespace
}  // namespace tavrio::proxycore
