/*
 * Turns the backend's error record into a program error and finds it again: ToError stores a copy
 * of the record, and AsAPIError and HasAPICode look that copy up by its type.
 */
#include "core/models/api_error.h"

#include <fmt/format.h>

#include "base/text_clip.h"

namespace tavrio::models {

std::string APIError::Text() const {
  return fmt::format("API Error [{}]: {}", ClipText(Code), ClipText(LocalizedMessage));
}

Error APIError::ToError() const { return Error::WithPayload(Text(), *this); }

Result<APIError> APIError::FromJSON(const Json& v) {
  APIError e;
  Reader r(v, "models.APIError");
  r.Str("code", e.Code);
  r.Str("localized_message", e.LocalizedMessage);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return e;
}

OrderedJson APIError::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["code"] = Code;
  j["localized_message"] = LocalizedMessage;
  return j;
}

const APIError* AsAPIError(const Error& err) { return err.Find<APIError>(); }

// Compares the whole stored code, not the clipped one in the text. Without an APIError in err the
// answer is false, even for an empty code.
bool HasAPICode(const Error& err, std::string_view code) {
  const APIError* e = AsAPIError(err);
  return e && e->Code == code;
}

}  // namespace tavrio::models
