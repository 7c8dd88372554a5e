/*
 * Recognises tunnel errors by the payload type they carry, not by their text.
 */
#include "tun/device.h"

namespace tavrio::tun {

bool IsClosed(const Error& err) { return err.Find<ClosedError>() != nullptr; }
bool IsTooManySegments(const Error& err) { return err.Find<TooManySegmentsError>() != nullptr; }

}  // namespace tavrio::tun
