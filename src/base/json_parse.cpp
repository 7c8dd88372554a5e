#include "base/json_parse.h"

#include <fmt/format.h>

namespace tavrio {

Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth) {
  using json = nlohmann::json;
  bool tooDeep = false;
  // `depth` counts the containers around the one that starts, so a document
  // of maxDepth nested arrays reaches depth maxDepth - 1 at its innermost.
  // Refused containers are skipped by the parser, which reads on without
  // building them; the flag alone decides the outcome.
  json::parser_callback_t limit = [&](int depth, json::parse_event_t ev, json&) {
    if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), limit, true);
    if (tooDeep) {
      return Error::WithPayload(fmt::format("JSON nested deeper than {} levels", maxDepth),
                                JSONTooDeep{maxDepth});
    }
    return value;
  } catch (const json::parse_error& e) {
    if (tooDeep) {
      return Error::WithPayload(fmt::format("JSON nested deeper than {} levels", maxDepth),
                                JSONTooDeep{maxDepth});
    }
    return Error::WithPayload(fmt::format("invalid JSON: {}", e.what()), JSONSyntaxError{e.byte});
  } catch (const std::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace tavrio
