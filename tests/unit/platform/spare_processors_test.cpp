// Whether the system has a processor to spare: the answer from the counters'
// change over each period, read at most once a period, and "spare" until
// the first period is measured or when the counters cannot be read.
#include "platform/spare_processors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrio::platform {
namespace {

using namespace std::chrono_literals;
using Clock = SpareProcessors::Clock;

TEST(SpareProcessors, AnswersFromEachPeriodsIdleShare) {
  // Four processors; each step adds `busy` and `idle` ticks to the counters.
  struct Step {
    uint64_t idle, busy;
    bool spare;
  } steps[] = {
      {0, 0, true},        // first read: nothing measured yet
      {10, 390, false},    // 2.5 % idle: a tenth of a processor
      {50, 350, true},     // an eighth: exactly half a processor
      {49, 351, false},    // just under half
      {400, 0, true},      // all idle
      {0, 0, true},        // no time passed on the counters: the last answer
      {0, 400, false},     // all busy
  };
  CpuTimes now{1000, 5000};
  size_t reads = 0;
  SpareProcessors spare(
      [&]() -> Result<CpuTimes> {
        ++reads;
        return now;
      },
      4, 100ms);
  Clock::time_point t{};
  for (const auto& s : steps) {
    now.idle += s.idle;
    now.total += s.idle + s.busy;
    t += 100ms;
    EXPECT_EQ(spare.Ask(t), s.spare) << s.idle << " idle of " << s.idle + s.busy;
    // Within the period the answer stands without a read.
    EXPECT_EQ(spare.Ask(t + 99ms), s.spare);
  }
  EXPECT_EQ(reads, std::size(steps));
}

TEST(SpareProcessors, UnreadableCountersCountAsSpare) {
  bool fail = false;
  CpuTimes now{0, 0};
  SpareProcessors spare(
      [&]() -> Result<CpuTimes> {
        if (fail) return Error("no counters");
        return now;
      },
      2, 10ms);
  Clock::time_point t{};
  EXPECT_TRUE(spare.Ask(t += 10ms));
  now.total += 100;  // all busy
  EXPECT_FALSE(spare.Ask(t += 10ms));
  fail = true;
  EXPECT_TRUE(spare.Ask(t += 10ms));
  // After a failure the next period starts a fresh measurement.
  fail = false;
  now.total += 100;
  EXPECT_TRUE(spare.Ask(t += 10ms));
  now.total += 100;
  EXPECT_FALSE(spare.Ask(t += 10ms));
}

TEST(SpareProcessors, SystemCountersAdvanceAndManyThreadsMayAsk) {
  auto a = ReadCpuTimes();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  std::this_thread::sleep_for(50ms);
  auto b = ReadCpuTimes();
  ASSERT_TRUE(b.ok());
  EXPECT_GE(b->total, a->total);
  EXPECT_GE(b->idle, a->idle);
  EXPECT_LE(b->idle - a->idle, b->total - a->total);

  SpareProcessors spare(ReadCpuTimes, 0, 1ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) (void)spare.Ask();
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tavrio::platform
