// A price as the backend sends it: a JSON number or a number in a string
// ("199", "199.5"). Anything else fails the enclosing document. Written back
// as a plain JSON number.
#pragma once

#include "core/models/json_io.h"

namespace tavrio::models {

struct FlexFloat64 {
  double value = 0;

  // Accepts a number or a quoted number; null is handled by the caller
  // (an optional price stays absent).
  [[nodiscard]] static Result<FlexFloat64> FromJSON(const Json& v);
  OrderedJson ToJSON() const;

  bool operator==(const FlexFloat64&) const = default;
};

}  // namespace tavrio::models
