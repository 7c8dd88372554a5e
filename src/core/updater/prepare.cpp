/*
 * Turns an update offer into an unpacked payload on disk. Prepare first compares versions, then
 * makes a fresh staging folder, downloads the archive there, checks its digest if one was given,
 * and only then unpacks it. Every failure after the folder exists goes through one helper that
 * deletes it; on success the folder stays, since the result points into it.
 */
#include "core/updater/prepare.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "core/updater/download.h"
#include "core/updater/unzip.h"
#include "core/version/version.h"
#include "platform/files.h"

namespace tavrio::updater {

Result<std::string> fileSHA256(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open " + path, errno);
  // Owned by a smart pointer so that the early returns below also free the digest context.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot initialise");
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = read(fd.Get(), buf.data(), buf.size());
    // A read interrupted by a signal is repeated, since no data was lost.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAB becomes "a", then "b".
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

Result<std::optional<PreparedUpdate>> Prepare(const Context& parent, const PrepareRequest& req,
                                              const install::Progress& progress) {
  const std::string remote(strings::TrimSpace(req.remoteVersion));
  const std::string url(strings::TrimSpace(req.url));
  if (remote.empty() || url.empty() || version::compareVersions(remote, req.localVersion) <= 0) {
    return std::optional<PreparedUpdate>();
  }
  // Derived from the caller's context, so the download stops at the caller's cancellation or after
  // 120 seconds, whichever comes first.
  auto ctx = Context::WithTimeout(parent, std::chrono::seconds(120));

  std::string pattern = req.tempDir + "/awg-update-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
  // own terminating zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return Error::Wrap("failed to create staging dir", SysError("mkdtemp " + pattern, errno));
  const std::string staging = buf.data();
  auto fail = [&](const std::string& what, const Error& cause) -> Error {
    // A failed deletion is ignored so that the caller still gets the original cause.
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    return Error::Wrap(what, cause);
  };

  const std::string archive = staging + "/update.zip";
  if (auto st = downloadFile(ctx, url, archive, progress); !st) return fail("failed to download update", st.error());
  if (!req.sha256.empty()) {
    auto sum = fileSHA256(archive);
    if (!sum) return fail("failed to verify update", sum.error());
    // fileSHA256 returns lower-case digits without spaces, so the expected text is brought to the
    // same form before comparing.
    std::string want(strings::TrimSpace(req.sha256));
    for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (*sum != want) {
      return fail("failed to verify update", Error("sha256 mismatch: archive has " + *sum + ", expected " + want));
    }
  }
  // A subfolder of its own keeps the archive out of the payload; LaunchReplacement relies on this
  // layout when it takes the parent as the staging folder.
  const std::string payload = staging + "/payload";
  if (auto st = platform::MakeDirs(payload, 0700); !st) return fail("failed to create payload dir", st.error());
  if (auto st = unzip(archive, payload, progress); !st) return fail("failed to unzip update", st.error());
  return std::optional<PreparedUpdate>(PreparedUpdate{req.localVersion, remote, url, payload, req.productName});
}

}  // namespace tavrio::updater
