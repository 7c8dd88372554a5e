// Why a configuration text was refused, and which part of it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/strconv.h"

namespace tavrio::conf {

// Payload of parser errors. The error text is `why: "offender"` (the
// offender double-quoted with escapes). Number-conversion failures are not
// ParseErrors; they carry a NumError payload instead.
struct ParseError {
  std::string why;
  std::string offender;

  std::string Message() const;
  Error ToError() const;
};

// Payload of a failed decimal conversion (see base/strconv.h).
using NumError = strconv::NumError;

}  // namespace tavrio::conf
