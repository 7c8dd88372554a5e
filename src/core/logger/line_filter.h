// A Writer that passes whole lines on to an inner Writer and drops the lines
// holding any of a list of substrings (case-sensitive). Partial lines wait in
// a buffer until their line feed arrives. Each Write is atomic with respect
// to other writers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tavrio::logger {

class lineFilter : public log::Writer {
 public:
  lineFilter(std::shared_ptr<log::Writer> inner, std::vector<std::string> drop)
      : inner(std::move(inner)), drop(std::move(drop)) {}

  // Returns the full length when every complete line was handled; on an inner
  // failure returns that error at once (the remaining lines stay buffered).
  Result<size_t> Write(std::string_view bytes) override;

 private:
  std::shared_ptr<log::Writer> inner;
  std::vector<std::string> drop;
  std::mutex mu;
  std::string buf;
};

// The engine lines that are too chatty for the log files.
const std::vector<std::string>& DefaultDropList();

}  // namespace tavrio::logger
