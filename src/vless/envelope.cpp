/*
 * Checks the server's answer layer by layer and builds the proxy core's document from it. The body
 * is parsed once; "data" and "error" are checked for type, a server error is reported ahead of
 * anything else, and only then is the configuration looked up. The result is built on a copy, so
 * the parsed envelope stays as received.
 */
#include "vless/envelope.h"

#include <fmt/format.h>

#include "base/json_parse.h"
#include "base/strings.h"
#include "base/text_clip.h"

namespace tavrio::vless {

namespace {

using json = nlohmann::json;

// A text member of an optional object; empty when absent or null.
Result<std::string> textMember(const json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // Names the member and the type found: a number in code gives "error.code is number, not a
  // text".
  if (!it->is_string()) return Error(fmt::format("{}.{} is {}, not a text", where, key, it->type_name()));
  return it->get<std::string>();
}

}  // namespace

Result<std::string> prepareMihomoConfig(std::string_view body, const std::string& tunnelName) {
  body = strings::TrimSpace(body);
  if (body.empty()) return Error("vless: empty response body");
  auto env = ParseJSON(body);
  if (!env) return Error::Wrap("vless: parse envelope", env.error());
  if (!env->is_object()) {
    return Error::Wrap("vless: parse envelope",
                       Error(fmt::format("envelope is {}, not an object", env->type_name())));
  }
  const json* data = nullptr;
  // Both members are type-checked before either is used, so a malformed "error" fails the parse
  // even when "data" is good. A null counts as absent.
  for (const char* key : {"data", "error"}) {
    auto it = env->find(key);
    if (it == env->end() || it->is_null()) continue;
    if (!it->is_object()) {
      return Error::Wrap("vless: parse envelope",
                         Error(fmt::format("{} is {}, not an object", key, it->type_name())));
    }
    if (std::string_view(key) == "data") data = &*it;
  }
  // A non-empty code wins over a configuration sent along with it. An error object whose code is
  // missing, null or empty does not stop the call.
  if (auto it = env->find("error"); it != env->end() && it->is_object()) {
    auto code = textMember(*it, "code", "error");
    if (!code) return Error::Wrap("vless: parse envelope", code.error());
    auto message = textMember(*it, "localized_message", "error");
    if (!message) return Error::Wrap("vless: parse envelope", message.error());
    if (!code->empty()) {
      return Error(fmt::format("vless: server error {}: {}", ClipText(*code), ClipText(*message)));
    }
  }
  const json* config = nullptr;
  if (data) {
    auto it = data->find("mihomo_config");
    if (it != data->end() && !it->is_null()) config = &*it;
  }
  if (!config) return Error("vless: envelope missing data.mihomo_config");
  if (!config->is_object()) {
    return Error::Wrap("vless: parse mihomo_config",
                       Error(fmt::format("mihomo_config is {}, not an object", config->type_name())));
  }
  json doc = *config;
  json tun = json::object();
  // Moving "tun" out leaves a hollow member in doc until the assignment below puts the finished
  // one back.
  if (auto it = doc.find("tun"); it != doc.end() && it->is_object()) tun = std::move(*it);
  tun["enable"] = true;
  tun["device"] = tunnelName;
  if (!tun.contains("stack")) tun["stack"] = "gvisor";
  doc["tun"] = std::move(tun);
  // dump() throws when a string is not valid UTF-8, and tunnelName did not come through the
  // parser.
  try {
    // nlohmann's objects keep their members sorted by key.
    return doc.dump();
  } catch (const json::exception& e) {
    return Error::Wrap("vless: encode mihomo_config", Error(e.what()));
  }
}

}  // namespace tavrio::vless
