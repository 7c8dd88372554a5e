/*
 * Feeds YAML text to ReadYAML and compares the JSON values or the error text that come back. A
 * successful result is unwrapped only after an ASSERT on ok(), since the later lines dereference
 * it. Failures are matched by substring, so the wording around the key phrase may change freely.
 */
#include "proxycore/config/yaml_reader.h"

#include <gtest/gtest.h>

namespace tavrio::proxycore::config {
namespace {

using nlohmann::json;

// Only plain decimal numbers, booleans and nulls change type. Quotes keep 443 a string, and 0x1F
// stays text because hexadecimal is not read as a number.
TEST(YAMLReaderTest, ScalarsGetTheirJSONTypes) {
  auto v = ReadYAML(R"(
port: 443
neg: -5
plus: +7
on: true
off: False
quoted: "443"
single: 'true'
none: ~
empty:
text: 1.1.1.1
hex: 0x1F
list: [a, 2]
)");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)["port"], json(443));
  EXPECT_EQ((*v)["neg"], json(-5));
  EXPECT_EQ((*v)["plus"], json(7));
  EXPECT_EQ((*v)["on"], json(true));
  EXPECT_EQ((*v)["off"], json(false));
  EXPECT_EQ((*v)["quoted"], json("443"));
  EXPECT_EQ((*v)["single"], json("true"));
  EXPECT_TRUE((*v)["none"].is_null());
  EXPECT_TRUE((*v)["empty"].is_null());
  EXPECT_EQ((*v)["text"], json("1.1.1.1"));
  EXPECT_EQ((*v)["hex"], json("0x1F"));
  EXPECT_EQ((*v)["list"], json::parse(R"(["a", 2])"));
}

TEST(YAMLReaderTest, AnchorsAliasesAndMergeKeys) {
  auto v = ReadYAML(R"(
base: &b {type: vless, port: 443}
a: {<<: *b, port: 8443, name: a}
b: *b
)");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)["a"], json::parse(R"({"type":"vless","port":8443,"name":"a"})"))
      << "own members win over merged";
  EXPECT_EQ((*v)["b"], (*v)["base"]);
}

// Every document here must come back as an error rather than a partial value.
TEST(YAMLReaderTest, RefusesHostileAndMalformedDocuments) {
  // A billion-laughs document: ten levels of ten aliases.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times, so ten short lines would expand to 10^10 scalars
  // at a9. The reader has to count expanded nodes, not input bytes.
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {laughs, "expands to more than"},
      {std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
      {"a: 1\na: 2\n", "duplicate key \"a\" at line 2"},
      {"? [a, b]\n: c\n", "mapping key must be a scalar"},
      {"a: *nowhere\n", "invalid YAML"},
      {"a: [1, 2\n", "invalid YAML"},
      {"a: {<<: 5}\n", "\"<<\" must name a mapping"},
  };
  for (const auto& [doc, error] : cases) {
    auto v = ReadYAML(doc);
    ASSERT_FALSE(v.ok()) << doc.substr(0, 60);
    EXPECT_NE(v.error().Text().find(error), std::string::npos) << v.error().Text();
  }
}

}  // namespace
}  // namespace tavrio::proxycore::config
