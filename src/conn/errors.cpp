/*
 * Classifies errors by the payload they carry, not by their text.
 */
#include "conn/bind.h"

namespace tavrio::conn {

bool IsClosed(const Error& err) { return err.Find<ClosedError>() != nullptr; }
bool IsTemporary(const Error& err) { return err.Find<TemporaryError>() != nullptr; }

}  // namespace tavrio::conn
