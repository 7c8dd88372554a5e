// The messages between the page and the window over WebKit's script-message
// channel "tavrio". The page posts JSON text:
//   {"kind":"call","id":17,"method":"GetAWGStatus","args":[]}
//   {"kind":"window","op":"minimise"|"hide"|"drag"|"openURL","arg":"..."}
// and the window answers with scripts that call the page's
//   window.__tavrioNative.resolve(id, result) / .reject(id, text) / .event(name, data)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavrio::shell {

struct pageCall {
  int64_t id = 0;
  std::string method;
  nlohmann::json args;  // always an array
};

struct pageWindowOp {
  std::string op;   // "minimise", "hide", "drag" or "openURL"
  std::string arg;  // the address for "openURL"
};

struct pageInvalid {
  std::string why;
};

using pageMessage = std::variant<pageCall, pageWindowOp, pageInvalid>;

pageMessage ParsePageMessage(std::string_view text);

// Scripts that deliver a call's outcome or an event to the page. Values are
// embedded as JSON with every non-ASCII character escaped, so no text can
// break out of the call.
std::string ResolveScript(int64_t id, const nlohmann::json& result);
std::string RejectScript(int64_t id, const std::string& errorText);
std::string EventScript(const std::string& name, const nlohmann::json& data);

// The user script injected at document start: makes sure the object the
// host calls exists before the page's own bridge module replaces its members.
extern const char* const bootstrapScript;

// True for absolute http: and https: addresses, the only ones opened in the
// system browser.
bool IsBrowsableURL(std::string_view url);

}  // namespace tavrio::shell
