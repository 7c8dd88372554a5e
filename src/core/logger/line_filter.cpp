/*
 * Collects the bytes under a lock, cuts them at line feeds and sends each line without a listed
 * substring to the inner writer in a call of its own.
 */
#include "core/logger/line_filter.h"

namespace tavrio::logger {

const std::vector<std::string>& DefaultDropList() {
  static const std::vector<std::string> list = {
      "UAPI: Adding allowedip",
      "UAPI: Removing allowedip",
      "IPv4 packet with disallowed source address",
      "IPv6 packet with disallowed source address",
  };
  return list;
}

Result<size_t> lineFilter::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  buf.append(bytes);
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) break;
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    bool dropped = false;
    for (const auto& d : drop) {
      if (line.find(d) != std::string::npos) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    // The line has already left buf, so after an error the next Write goes on with the line behind
    // it.
    if (auto r = inner->Write(line); !r) return r.error();
  }
  return bytes.size();
}

}  // namespace tavrio::logger
