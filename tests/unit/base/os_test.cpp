#include "base/os.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace tavrio {
namespace {

std::string nameGiven(const char* name) {
  std::string seen;
  std::thread([&] {
    os::NameThisThread(name);
    std::ifstream comm("/proc/thread-self/comm");
    std::getline(comm, seen);
  }).join();
  return seen;
}

// The kernel refuses a name longer than 15 bytes outright, which would leave
// the thread unnamed; a long name is cut instead.
TEST(OsTest, NamesTheCallingThreadCuttingLongNames) {
  EXPECT_EQ(nameGiven("awg-encrypt/1"), "awg-encrypt/1");
  EXPECT_EQ(nameGiven("awg-udp-recv-v4"), "awg-udp-recv-v4");
  EXPECT_EQ(nameGiven("a-name-longer-than-fifteen"), "a-name-longer-t");
}

}  // namespace
}  // namespace tavrio
