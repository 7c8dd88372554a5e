/*
 * Checks the system generator and the range reduction built on it. Streams are drawn in one
 * thread, in another and across a fork, and must all differ; UniformInRange is then driven by
 * fixed sources, whose results can be worked out by hand, and by the real one for its bounds.
 */
#include "device/obfs/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

using Block = std::array<uint8_t, 32>;

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns a Block.
Block draw() {
  Block b{};
  EXPECT_TRUE(SystemRandom().Fill(b).ok());
  return b;
}

TEST(SystemRandomTest, StreamsDifferAcrossCallsThreadsAndFork) {
  const Block a = draw(), b = draw();
  EXPECT_NE(a, b);
  EXPECT_NE(a, Block{});

  Block other{};
  std::thread([&] { other = draw(); }).join();
  EXPECT_NE(other, a);

  // Long fills cross the generator's internal block boundaries.
  std::vector<uint8_t> big(5000);
  ASSERT_TRUE(SystemRandom().Fill(big).ok());
  EXPECT_NE(std::vector<uint8_t>(big.begin(), big.begin() + 32), std::vector<uint8_t>(big.end() - 32, big.end()));

  // A child must not continue the parent's stream.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child draws first thing after the fork. Had it merely inherited the generator's state,
    // these 32 bytes would equal the parent's next 32.
    const Block c = draw();
    (void)!::write(fds[1], c.data(), c.size());
    ::_exit(0);
  }
  const Block parent = draw();
  Block child{};
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 32);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, child);
}

TEST(SystemRandomTest, UniformInRangeBounds) {
  // 2^64 - 1 leaves 4 when divided by 11, so 10..20 gives 14.
  testing::ConstRandom ff(0xff);
  // 2^64 - 1 is in the last whole block, so it is accepted: 10 + (2^64 - 1) mod 11.
  EXPECT_EQ(UniformInRange(ff, 10, 20).value(), 10u + UINT64_MAX % 11);
  testing::SeqRandom seq(0);
  EXPECT_LE(UniformInRange(seq, 10, 20).value(), 20u);
  // This range has 2^64 values, a count that wraps to 0 in 64 bits and cannot serve as a divisor.
  EXPECT_EQ(UniformInRange(ff, 0, UINT64_MAX).value(), UINT64_MAX);
  EXPECT_EQ(UniformInRange(ff, 7, 7).value(), 7u);
  EXPECT_FALSE(UniformInRange(ff, 8, 7).ok());
  testing::FailingRandom bad;
  EXPECT_FALSE(UniformInRange(bad, 0, 5).ok());
  for (int i = 0; i < 1000; ++i) {
    const auto v = UniformInRange(SystemRandom(), 3, 5).value();
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 5u);
  }
}

}  // namespace
}  // namespace tavrio::device::obfs
