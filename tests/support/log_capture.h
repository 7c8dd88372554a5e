// A log Writer for tests that keeps everything written to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tavrio::testing {

class LogCapture : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text += b;
    return b.size();
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  void clear() {
    std::lock_guard lk(mu);
    text.clear();
  }

 private:
  std::mutex mu;
  std::string text;
};

}  // namespace tavrio::testing
