// The device's logger: two printf-style outputs, verbose and error. The
// engine writes untagged lines (no "[area]" tag); the runner decides where
// they go. NewLogger sends both through the process-wide logger with a
// fixed prefix in front of every message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrio::device {

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;

  Logger() = default;  // discards everything
  Logger(Sink verbose, Sink error) : verbose_(std::move(verbose)), error_(std::move(error)) {}

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose_) verbose_(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error_) error_(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Sink verbose_, error_;
};

// Both outputs write `prefix + message` through tavrio::log (the process
// log, which adds its own line prefix and time).
Logger NewLogger(const std::string& prefix);

}  // namespace tavrio::device
