/*
 * Checks two ways parsing can fail, each with its own payload in the error: nesting past a limit,
 * and broken syntax with its position. The helpers build documents of an exact depth, so the limit
 * is tested at 64 and 65 levels for arrays, objects and a mix of both.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrio {
namespace {

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost object needs a value to be valid JSON, hence the 1: depth 2 gives {"k":{"k":1}}.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Arrays inside objects inside arrays ..., `depth` containers in all.
std::string nestedMixed(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += i % 2 ? "{\"a\":" : "[";
    // Closers go in at the front so that they mirror the openers; depth 3 gives [{"a":[0]}].
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "0" + close;
}

TEST(ParseJSON, NestingLimit) {
  struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"flat", R"({"method":"GetAWGStatus","args":[1,"x",null,{"k":[true]}]})", true},
      {"arrays at the limit", nestedArrays(64), true},
      {"objects at the limit", nestedObjects(64), true},
      {"mixed at the limit", nestedMixed(64), true},
      {"arrays one past", nestedArrays(65), false},
      {"objects one past", nestedObjects(65), false},
      {"mixed one past", nestedMixed(65), false},
      // 400 KB of brackets: refused while reading, without deep recursion anywhere.
      {"200000 arrays", nestedArrays(200000), false},
      {"deep and unterminated", std::string(200000, '['), false},
      {"deep inside a wide document", "[1,2," + nestedArrays(70) + ",3]", false},
  };
  for (const auto& tc : cases) {
    auto r = ParseJSON(tc.text);
    EXPECT_EQ(r.ok(), tc.ok) << tc.name;
    // A result on the wrong side is already reported above; the error is read only when there is
    // one.
    if (!tc.ok && !r.ok()) {
      // The unterminated brackets must report depth too, not a syntax error, so the limit has to
      // strike before the end of the text is reached.
      ASSERT_NE(r.error().Find<JSONTooDeep>(), nullptr) << tc.name << ": " << r.error().Text();
      EXPECT_EQ(r.error().Text(), "JSON nested deeper than 64 levels") << tc.name;
    }
  }
  // The second argument replaces the default limit of 64.
  EXPECT_TRUE(ParseJSON(nestedArrays(3), 3).ok());
  EXPECT_FALSE(ParseJSON(nestedArrays(4), 3).ok());
}

TEST(ParseJSON, SyntaxErrorsCarryTheOffset) {
  struct {
    const char* text;
    // Positions count from 1: in {"a" 1} the stray digit is the sixth byte, and an empty text
    // fails at 1, one past its end.
    size_t byte;
  } cases[] = {
      {"[1,", 4},        // cut short: one past the end
      {"{\"a\" 1}", 6},  // the offending character
      {"[1] x", 5},      // text after the document
      {"", 1},
  };
  for (const auto& tc : cases) {
    auto r = ParseJSON(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    const auto* syntax = r.error().Find<JSONSyntaxError>();
    ASSERT_NE(syntax, nullptr) << tc.text;
    EXPECT_EQ(syntax->byte, tc.byte) << tc.text;
    EXPECT_EQ(r.error().Find<JSONTooDeep>(), nullptr) << tc.text;
  }
  auto r = ParseJSON("  {\"a\": [1, 2.5, \"\\u00fc\"]}\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"][2], "ü");
}

}  // namespace
}  // namespace tavrio
