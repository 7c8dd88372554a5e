// The crypto workers' job queue: a producer held back above its limit is let
// go again once the workers have taken the queued jobs (a lost wake-up would
// stall the engine), and closing lets every blocked producer go without
// losing jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "device/crypto_jobs.h"

namespace tavrio::device {
namespace {

struct Job {
  int id = 0;
};

std::shared_ptr<Job> MakeJob(int id) {
  auto j = std::make_shared<Job>();
  j->id = id;
  return j;
}

TEST(JobQueue, ProducerResumesWhenDrainedAndCloseReleasesIt) {
  JobQueue<Job> q;
  constexpr size_t kLimit = 4;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(MakeJob(i)));
  q.WaitBelow(5);  // not above this limit: returns at once

  std::atomic<bool> resumed{false};
  auto producer = std::async(std::launch::async, [&] {
    q.WaitBelow(kLimit);
    resumed = true;
  });
  // The workers take every queued job, in order: the producer must go on.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(q.Pop()->id, i);
  producer.get();
  EXPECT_TRUE(resumed);

  // Above the limit again, then closed: the producer is released and the
  // jobs still queued are handed out before the queue reports its end.
  for (int i = 5; i < 9; ++i) ASSERT_TRUE(q.Push(MakeJob(i)));
  auto blocked = std::async(std::launch::async, [&] { q.WaitBelow(kLimit); });
  q.Close();
  blocked.get();
  EXPECT_FALSE(q.Push(MakeJob(99)));
  for (int want : {5, 6, 7, 8}) ASSERT_EQ(q.Pop()->id, want);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace tavrio::device
