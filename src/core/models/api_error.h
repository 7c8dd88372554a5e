// The error object the backend returns under "error".
//
// An APIError is also an error value: ToError() gives an Error whose text is
// "API Error [code]: message" and which carries the record as its payload,
// so callers test `Code` with err.Find<APIError>() instead of the text. The
// code and the message come from the backend, so the text quotes each of
// them cut to kQuotedBodyBytes (base/text_clip.h); the payload keeps them
// whole.
#pragma once

#include <string>

#include "core/models/json_io.h"

namespace tavrio::models {

struct APIError {
  std::string Code;              // "code"
  std::string LocalizedMessage;  // "localized_message"

  std::string Text() const;
  Error ToError() const;

  [[nodiscard]] static Result<APIError> FromJSON(const Json& v);
  OrderedJson ToJSON() const;
  bool operator==(const APIError&) const = default;
};

// The APIError carried by err (anywhere along its chain), or nullptr.
const APIError* AsAPIError(const Error& err);
// True when err carries an APIError with exactly this code.
bool HasAPICode(const Error& err, std::string_view code);

}  // namespace tavrio::models
