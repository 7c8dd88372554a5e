#include "core/logger/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/os.h"
#include "base/unique_fd.h"
#include "core/logger/line_filter.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "base/sys_error.h"

namespace tavrio::logger {
namespace fs = std::filesystem;
namespace {

constexpr size_t kKeepOlder = 5;

class fileWriter : public log::Writer {
 public:
  explicit fileWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (const int err = platform::WriteFull(fd_.Get(), bytes); err != 0) return Error(ErrnoText(err));
    return bytes.size();
  }

 private:
  UniqueFd fd_;  // closed when the logger lets go of this writer
};

// Sends each line to standard output, then to the file; a console that is
// gone does not keep the line from the file.
class teeWriter : public log::Writer {
 public:
  teeWriter(std::shared_ptr<log::Writer> console, std::shared_ptr<log::Writer> file)
      : console_(std::move(console)), file_(std::move(file)) {}
  Result<size_t> Write(std::string_view bytes) override {
    (void)console_->Write(bytes);
    return file_->Write(bytes);
  }

 private:
  std::shared_ptr<log::Writer> console_, file_;
};

std::string fileNameForNow() {
  std::time_t now = std::time(nullptr);
  const std::tm tm = os::LocalTime(now);
  char buf[64];
  std::strftime(buf, sizeof buf, "logs-%Y%m%d-%H%M%S.txt", &tm);
  return buf;
}

}  // namespace

Status rotate(const std::string& dir, size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(fmt::format("open {}: {}", dir, ec.message()));
  struct entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<entry> logs;
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    if (name.rfind("logs-", 0) != 0 || name.size() < 9 || name.substr(name.size() - 4) != ".txt") continue;
    auto mtime = e.last_write_time(dec);
    if (dec) continue;
    logs.push_back({e.path(), mtime});
  }
  if (logs.size() <= keep) return OK();
  std::sort(logs.begin(), logs.end(), [](const entry& a, const entry& b) { return a.mtime > b.mtime; });
  for (size_t i = keep; i < logs.size(); ++i) {
    std::error_code rec;
    fs::remove(logs[i].path, rec);  // failures are ignored
  }
  return OK();
}

Status initIn(const std::string& dir) {
  // Log lines name the user's subscription and backend: only the user may
  // list or read them, also where the folder or a file already existed.
  if (auto st = platform::MakePrivateDirs(dir); !st) return st;
  if (auto st = rotate(dir, kKeepOlder); !st) return st;
  std::string path = dir + "/" + fileNameForNow();
  auto fd = platform::OpenPrivateAppend(path);
  if (!fd) return fd.error();
  auto out = std::make_shared<lineFilter>(
      std::make_shared<teeWriter>(log::Stdout(), std::make_shared<fileWriter>(std::move(*fd))),
      DefaultDropList());
  log::SetOutput(out);
  log::SetTimestamps(true);
  log::SetPrefix("[app] ");
  return OK();
}

Status Init() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    auto exe = platform::ExecutablePath();
    if (!exe) {
      result = exe.error();
      return;
    }
    result = initIn((fs::path(*exe).parent_path() / "logs").string());
  });
  return result;
}

}  // namespace tavrio::logger
