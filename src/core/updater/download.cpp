/*
 * Streams an HTTPS response body into a file and reports the percentage done. The status is
 * checked when the headers arrive, the file is opened only for a 200, and body pieces then pass
 * through the writer's buffer. Finish must come last, because the final partial chunk stays in
 * memory until then.
 */
#include "core/updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "http/client.h"
#include "platform/files.h"

namespace tavrio::updater {
namespace {

constexpr size_t kChunk = 65536;

bool isHTTPS(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

// Writes whole 64 KiB chunks as they fill and the rest at the end,
// reporting after each chunk when the length is known.
class archiveWriter {
 public:
  archiveWriter(std::string path, const Progress& progress) : path_(std::move(path)), progress_(progress) {}

  // A length of 0 means unknown and turns off the percentages between 0 and 100.
  Status Open(uint64_t length) {
    fd_.Reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_) return SysError("open " + path_, errno);
    length_ = length;
    report(0);
    return OK();
  }
  bool IsOpen() const { return static_cast<bool>(fd_); }

  Status Add(std::string_view data) {
    while (!data.empty()) {
      // Takes only what still fits. With 60000 bytes buffered, a piece of 10000 is split: 5536
      // bytes complete the chunk, which is flushed, and 4464 start the next one.
      size_t take = std::min(kChunk - buf_.size(), data.size());
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buf_.size() == kChunk) {
        if (auto st = flush(); !st) return st;
      }
    }
    return OK();
  }

  Status Finish() {
    if (!buf_.empty()) {
      if (auto st = flush(); !st) return st;
    }
    // Closed by hand so that a close error reaches the caller; Release gives up ownership first,
    // so the destructor does not close the descriptor again.
    if (close(fd_.Release()) != 0) return SysError("close " + path_, errno);
    report(100);
    return OK();
  }

 private:
  Status flush() {
    if (int err = platform::WriteFull(fd_.Get(), buf_)) return SysError("write " + path_, err);
    written_ += buf_.size();
    buf_.clear();
    // Capped because a body can be longer than its stated length. With a length of 131072, the
    // first full chunk reports 50.
    if (length_ > 0) report(std::min(100.0, static_cast<double>(written_) / static_cast<double>(length_) * 100));
    return OK();
  }
  void report(double p) {
    if (progress_) progress_("download", p);
  }

  std::string path_;
  // A reference, so the caller's callback must outlive the writer.
  const Progress& progress_;
  UniqueFd fd_;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  std::string buf_;
};

uint64_t contentLength(const http::Headers& headers) {
  for (const auto& [k, v] : headers) {
    // The header name sought has 14 characters, so other lengths are skipped without copying.
    if (k.size() != 14) continue;
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "content-length") continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // An unparsable or overflowing value counts as unknown and does not fail the download.
    return ec == std::errc() ? n : 0;
  }
  return 0;
}

}  // namespace

Status downloadFile(const Context& ctx, const std::string& url, const std::string& destination,
                    const Progress& progress) {
  if (!isHTTPS(url)) return Error("refusing to download from " + gofmt::Quote(url) + ": only https is allowed");
  archiveWriter out(destination, progress);
  http::Request req;
  req.url = url;
  req.httpsOnly = true;
  req.onResponse = [&](long status, const http::Headers& headers) -> Status {
    if (status != 200) return Error(fmt::format("download failed with status {}", status));
    return out.Open(contentLength(headers));
  };
  req.bodySink = [&](std::string_view chunk) { return out.Add(chunk); };
  auto resp = http::Client().Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(fmt::format("download failed with status {}", resp->status));
  // Finish needs an open descriptor, so a 200 that reached this point without one still gets an
  // empty file.
  if (!out.IsOpen()) {
    if (auto st = out.Open(0); !st) return st;
  }
  return out.Finish();
}

}  // namespace tavrio::updater
