/*
 * Checks how a server's JSON envelope becomes the document for the proxy core, and how the tunnel
 * name and home folder are derived from a product name. prepareMihomoConfig takes the response
 * body and a tunnel name; it returns either an error or the inner config as compact JSON with its
 * tun section adjusted. The tests are tables of input and expected text and share no state.
 */
#include "vless/envelope.h"

#include <gtest/gtest.h>

#include "vless/tunnel_name.h"

namespace tavrio::vless {
namespace {

// Letters are lower-cased, and blanks, punctuation and non-Latin letters are dropped before
// "-vless" is added: " Tav Rio! " becomes "tavrio-vless". If nothing is left, "mihomo" takes the
// place of the name.
TEST(VLESSNamesTest, TunnelNameAndHomeFolder) {
  const std::pair<std::string, std::string> names[] = {
      {"tavrio", "tavrio-vless"}, {" Tav Rio! ", "tavrio-vless"}, {"", "mihomo-vless"},
      {"!!!", "mihomo-vless"},    {"AB_9", "ab_9-vless"},         {"привет", "mihomo-vless"}};
  for (const auto& [product, want] : names) EXPECT_EQ(sanitizeTunnelName(product), want) << product;
  EXPECT_EQ(mihomoHomeDir("Tavrio", "/home/u/.local/state"), "/home/u/.local/state/Tavrio/mihomo")
      << "the product name is used as given";
  // With no state folder given, the start of the path is chosen elsewhere, so only its end is
  // compared.
  EXPECT_TRUE(mihomoHomeDir("tavrio", "").ends_with("/mihomo-home/tavrio/mihomo"));
}

// A server error wins over data that is present too, but an error with an empty code counts as
// none. A null config is reported as missing, while a string is reported as the wrong type.
TEST(EnvelopeTest, RefusedEnvelopes) {
  const std::pair<std::string, std::string> cases[] = {
      {" \n\t", "vless: empty response body"},
      {"{\"data\": ", "vless: parse envelope: invalid JSON"},
      {"[1, 2]", "vless: parse envelope: envelope is array, not an object"},
      {"{\"data\": \"x\"}", "vless: parse envelope: data is string, not an object"},
      {"{\"error\": {\"code\": \"not_found\", \"localized_message\": \"Не найдено\"}, \"data\": "
       "{\"mihomo_config\": {}}}",
       "vless: server error not_found: Не найдено"},
      {"{\"error\": {\"code\": 5}}", "vless: parse envelope: error.code is number, not a text"},
      {"{\"data\": {}}", "vless: envelope missing data.mihomo_config"},
      {"{\"data\": {\"mihomo_config\": null}}", "vless: envelope missing data.mihomo_config"},
      {"{\"error\": {\"code\": \"\"}}", "vless: envelope missing data.mihomo_config"},
      {"{\"data\": {\"mihomo_config\": \"proxies: []\"}}",
       "vless: parse mihomo_config: mihomo_config is string, not an object"},
  };
  for (const auto& [body, error] : cases) {
    auto doc = prepareMihomoConfig(body, "tavrio-vless");
    ASSERT_FALSE(doc.ok()) << body;
    // Only the start is compared, so the error may carry further detail after it.
    EXPECT_EQ(doc.error().Text().substr(0, error.size()), error) << doc.error().Text();
  }
  // A server's long message is cut, not carried whole into the error.
  auto longMessage = prepareMihomoConfig(
      "{\"error\": {\"code\": \"x\", \"localized_message\": \"" + std::string(100000, 'm') + "\"}}", "t");
  EXPECT_LT(longMessage.error().Text().size(), 1000u);
}

// Keys are sorted at every level, not just the top one. A stack the server leaves out becomes
// "gvisor".
TEST(EnvelopeTest, TunIsForcedOnAndKeysAreSorted) {
  struct Case {
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      // A "tun" that is not an object is replaced.
      {R"({"tun": "on", "proxies": []})",
       R"({"proxies":[],"tun":{"device":"tavrio-vless","enable":true,"stack":"gvisor"}})"},
      {R"({"b": 1, "a": {"z": 1, "y": 2}})",
       R"({"a":{"y":2,"z":1},"b":1,"tun":{"device":"tavrio-vless","enable":true,"stack":"gvisor"}})"},
      // The server's stack stays, its device and enable do not; other members stay.
      {R"({"tun": {"stack": "system", "device": "srv0", "enable": false, "auto-route": true}})",
       R"({"tun":{"auto-route":true,"device":"tavrio-vless","enable":true,"stack":"system"}})"},
  };
  for (const auto& c : cases) {
    auto doc = prepareMihomoConfig("{\"data\": {\"mihomo_config\": " + c.config + "}}", "tavrio-vless");
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    // An exact text comparison, so added spaces or a changed key order would fail too.
    EXPECT_EQ(*doc, c.want);
  }
}

}  // namespace
}  // namespace tavrio::vless
