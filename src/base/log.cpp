/*
 * Writes log lines to a replaceable output, with the writer, prefix and timestamp switch held in
 * one process-wide state. The setters, the getters and Log share its mutex, and Log holds it
 * through the write, so settings cannot change in the middle of a line. A Writer must therefore
 * not log or touch these settings from inside Write, as the mutex is not recursive.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/os.h"
#include "base/sys_error.h"

namespace tavrio::log {
namespace {

class FDWriter : public Writer {
 public:
  explicit FDWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      // write may take only part of the bytes, so the loop resumes at `done`; an interrupted call
      // is repeated from the same place.
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(ErrnoText(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

struct LoggerState {
  std::mutex mu;
  std::shared_ptr<Writer> out = Stderr();
  std::string prefix;
  bool timestamps = true;
};

LoggerState& state() {
  static LoggerState* s = new LoggerState();  // used until the very end of the process
  return *s;
}

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static auto w = std::make_shared<FDWriter>(2);
  return w;
}

std::shared_ptr<Writer> Stdout() {
  static auto w = std::make_shared<FDWriter>(1);
  return w;
}

void SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lk(state().mu);
  state().out = std::move(w);
}

std::shared_ptr<Writer> Output() {
  std::lock_guard lk(state().mu);
  // The caller gets shared ownership, so the writer stays alive even if SetOutput replaces it
  // meanwhile.
  return state().out;
}

void SetPrefix(std::string prefix) {
  std::lock_guard lk(state().mu);
  state().prefix = std::move(prefix);
}

std::string Prefix() {
  std::lock_guard lk(state().mu);
  return state().prefix;
}

void SetTimestamps(bool on) {
  std::lock_guard lk(state().mu);
  state().timestamps = on;
}

void Reset() {
  std::lock_guard lk(state().mu);
  state().out = Stderr();
  state().prefix.clear();
  state().timestamps = true;
}

std::string LineStamp() {
  const std::tm tm = os::LocalTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view message) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::string line;
  // The stamp takes 20 bytes and the line feed one, which leaves 11 for a prefix before the string
  // has to grow.
  line.reserve(message.size() + 32);
  if (s.timestamps) line += LineStamp();
  line += s.prefix;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)s.out->Write(line);
}

}  // namespace tavrio::log
