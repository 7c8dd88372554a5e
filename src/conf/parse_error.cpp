/*
 * Renders a refusal as text and wraps it, with itself as payload, in an Error.
 */
#include "conf/parse_error.h"

#include "base/gofmt.h"

namespace tavrio::conf {

std::string ParseError::Message() const { return fmt::format("{}: {}", why, gofmt::Quote(offender)); }

Error ParseError::ToError() const { return Error::WithPayload(Message(), *this); }

}  // namespace tavrio::conf
