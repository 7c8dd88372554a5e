/*
 * Checks that an errno value keeps both its system text and its number once turned into an error.
 * The number is also found through a further wrap, and 0 is the answer for an error that carries
 * none.
 */
#include "base/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tavrio {
namespace {

TEST(SysErrorTest, TextsAreTheSystemsAndCarryTheNumber) {
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EEXIST, "File exists"},
      {EBUSY, "Device or resource busy"},
      {12345, "Unknown error 12345"},  // the text glibc builds in the caller's buffer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.code), c.text);
    Error e = SysError("add route", c.code);
    EXPECT_EQ(e.Text(), "add route: " + c.text);
    EXPECT_EQ(ErrnoOf(e), c.code);
    EXPECT_EQ(ErrnoOf(Error::Wrap("set up", e)), c.code) << "found along the chain";
  }
  EXPECT_EQ(ErrnoOf(Error("no number")), 0);
}

}  // namespace
}  // namespace tavrio
