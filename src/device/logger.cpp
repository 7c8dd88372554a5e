/*
 * Verbose and error output share one sink, which owns its prefix copy.
 */
#include "device/logger.h"

#include "base/log.h"

namespace tavrio::device {

Logger NewLogger(const std::string& prefix) {
  auto sink = [prefix](std::string_view msg) { log::Log(prefix + std::string(msg)); };
  return Logger(sink, sink);
}

}  // namespace tavrio::device
