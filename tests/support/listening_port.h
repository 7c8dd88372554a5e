// Test servers started as child processes announce where they listen with a
// first line "listening on HOST:PORT" on their standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrio::testing {

// Reads that line from `fd` (the read end of the child's stdout, closed
// here) and returns PORT; 0 when the line is missing or names another host.
// `said` gets the line as read, for failure messages.
inline uint16_t ReadListeningPort(int fd, const std::string& host, std::string* said = nullptr) {
  FILE* f = ::fdopen(fd, "r");
  if (!f) return 0;
  char line[256] = {};
  unsigned port = 0;
  const std::string format = "listening on " + host + ":%u";
  if (!std::fgets(line, sizeof line, f) || std::sscanf(line, format.c_str(), &port) != 1 || port > 0xffff) {
    port = 0;
  }
  if (said) *said = line;
  std::fclose(f);
  return static_cast<uint16_t>(port);
}

}  // namespace tavrio::testing
