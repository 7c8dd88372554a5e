/*
 * Checks the text the logger hands to its writer: optional date and time, the prefix, the message
 * and one line feed. The fixture swaps in a writer that stores each call as a separate entry, so
 * the tests can count writes as well as compare text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tavrio {
namespace {

class captureWriter : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    // One test logs from four threads; the lock keeps the vector intact whether or not the logger
    // serialises its calls.
    std::lock_guard lk(mu);
    writes.emplace_back(b);
    return b.size();
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(out); }
  // The settings are process-wide; without the reset, a prefix from one test would show up in the
  // exact texts another expects.
  void TearDown() override { log::Reset(); }
  std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
};

TEST_F(LogTest, LineIsDateTimePrefixMessage) {
  log::SetPrefix("[app] ");
  log::Logf("[startup] timed out waiting for pid {} to exit", 42);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      out->writes[0],
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[app\] \[startup\] timed out waiting for pid 42 to exit\n)")))
      << out->writes[0];
}

TEST_F(LogTest, NoDoubleLineFeedAndNoTimestampWhenOff) {
  log::SetTimestamps(false);
  log::Log("ends with newline\n");
  log::Log("");
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(out->writes[0], "ends with newline\n");
  EXPECT_EQ(out->writes[1], "\n");
}

TEST_F(LogTest, ConcurrentLinesArriveWholeInOneWriteEach) {
  log::SetTimestamps(false);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Logf("worker {} line {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  // Four threads of 200 lines make 800 entries. Each must match the whole pattern, so a line split
  // over two writes or mixed with another fails.
  ASSERT_EQ(out->writes.size(), 800u);
  for (const auto& w : out->writes) EXPECT_TRUE(std::regex_match(w, std::regex(R"(worker \d line \d+\n)"))) << w;
}

}  // namespace
}  // namespace tavrio
