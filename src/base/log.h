// The process-wide logger.
//
// Every subsystem writes through Logf()/Log(). A line is
//   [date time ][prefix]message\n
// where the date and time (local, "YYYY/MM/DD HH:MM:SS ") are on by default,
// the prefix is empty by default and the output is standard error until
// someone calls SetOutput. Each line reaches the output in one Write call, and
// calls are serialised, so concurrent lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tavrio::log {

// Where lines go. Write returns the number of bytes taken or an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Standard error / standard output as Writers.
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

void SetOutput(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> Output();
void SetPrefix(std::string prefix);
std::string Prefix();
// With timestamps off, lines are prefix + message only.
void SetTimestamps(bool on);

// Writes one line (a line feed is added when missing).
void Log(std::string_view message);

// The local date and time that starts a line: "YYYY/MM/DD HH:MM:SS ".
std::string LineStamp();

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Restores the defaults (stderr, timestamps on, no prefix). For tests.
void Reset();

}  // namespace tavrio::log
