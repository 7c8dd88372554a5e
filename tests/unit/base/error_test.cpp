/*
 * Checks the error chain and the value-or-error results built on it. Each wrap puts its own words
 * in front of the cause's text, and a typed payload at the root stays reachable from the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavrio {
namespace {

struct apiCode {
  std::string code;
};

TEST(ErrorTest, WrapRendersWhatColonCauseAndKeepsPayloadReachable) {
  Error root = Error::WithPayload("key_limit_exceeded", apiCode{"key_limit_exceeded"});
  Error mid = Error::Wrap("download failed", root);
  Error top = Error::Wrap("connect", mid);
  EXPECT_EQ(top.Text(), "connect: download failed: key_limit_exceeded");
  EXPECT_EQ(top.Head(), "connect");
  EXPECT_EQ(top.Cause().Text(), "download failed: key_limit_exceeded");
  // The payload sits two wraps down, so Find has to walk the causes; with no match it gives null,
  // as for the plain error below.
  ASSERT_NE(top.Find<apiCode>(), nullptr);
  EXPECT_EQ(top.Find<apiCode>()->code, "key_limit_exceeded");
  EXPECT_EQ(Error("plain").Find<apiCode>(), nullptr);
}

TEST(ErrorTest, EmptyErrorIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Find<apiCode>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::Format("bad port {}", 70000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "bad port 70000");
  EXPECT_EQ(bad.value_or(3), 3);
  Status st = OK();
  EXPECT_TRUE(st.ok());
  Status failed = Error("x");
  EXPECT_EQ(failed.error().Text(), "x");
}

}  // namespace
}  // namespace tavrio
