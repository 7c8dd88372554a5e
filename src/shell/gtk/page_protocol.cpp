/*
 * Translates between the page's JSON text and the window's own types. ParsePageMessage checks
 * incoming text field by field and reports malformed input as a pageInvalid with a reason. In the
 * other direction, three builders return JavaScript source that calls back into the page. No state
 * is kept between calls.
 */
#include "shell/gtk/page_protocol.h"

#include <algorithm>
#include <cctype>

#include "base/json_parse.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

// Invalid UTF-8 becomes U+FFFD here; the default error handler would make dump throw.
std::string js(const json& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

// Fills in only missing handlers, so a call made before the page installs its own does nothing
// instead of throwing.
const char* const bootstrapScript =
    "(function(){var n=window.__tavrioNative||{};"
    "['resolve','reject','event'].forEach(function(k){if(typeof n[k]!=='function')n[k]=function(){};});"
    "window.__tavrioNative=n;})();";

pageMessage ParsePageMessage(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return pageInvalid{parsed.error().Text()};
  json& m = *parsed;
  if (!m.is_object()) return pageInvalid{"message is not a JSON object"};
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) return pageInvalid{"message has no kind"};
  if (*kind == "call") {
    auto id = m.find("id");
    auto method = m.find("method");
    if (id == m.end() || !id->is_number_integer()) return pageInvalid{"call has no integer id"};
    if (method == m.end() || !method->is_string()) return pageInvalid{"call has no method"};
    json args = json::array();
    // Missing or null args become an empty array; any other non-array is refused below.
    if (auto a = m.find("args"); a != m.end() && !a->is_null()) args = std::move(*a);
    if (!args.is_array()) return pageInvalid{"call args are not an array"};
    return pageCall{id->get<int64_t>(), method->get<std::string>(), std::move(args)};
  }
  if (*kind == "window") {
    auto op = m.find("op");
    if (op == m.end() || !op->is_string()) return pageInvalid{"window message has no op"};
    std::string arg;
    // A non-string arg is ignored, leaving it empty, and op names are not checked here.
    if (auto a = m.find("arg"); a != m.end() && a->is_string()) arg = a->get<std::string>();
    return pageWindowOp{op->get<std::string>(), std::move(arg)};
  }
  return pageInvalid{"unknown kind"};
}

std::string ResolveScript(int64_t id, const json& result) {
  return "window.__tavrioNative.resolve(" + std::to_string(id) + "," + js(result) + ");";
}

std::string RejectScript(int64_t id, const std::string& errorText) {
  return "window.__tavrioNative.reject(" + std::to_string(id) + "," + js(errorText) + ");";
}

std::string EventScript(const std::string& name, const json& data) {
  // Data that is not an array is wrapped: 5 is sent as [5], null as [null].
  return "window.__tavrioNative.event(" + js(name) + "," + js(data.is_array() ? data : json::array({data})) + ");";
}

bool IsBrowsableURL(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
  };
  std::string head = lower(url.substr(0, 8));
  std::string_view rest;
  if (head.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (head.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  // Taking bytes as unsigned lets UTF-8 bytes above 0x7f pass; as negative chars they would fall
  // below 0x21.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; });
}

}  // namespace tavrio::shell
