/*
 * Keeps the user data and the preferences as two JSON files in one folder, which is created before
 * a FileStorage object exists. Saves turn a record into text and replace the whole file; loads
 * read the whole file and decode it, treating a missing file as "nothing stored" and not as a
 * failure. Platform file errors are turned into PathError on the way out, so callers can test them
 * with this package's IsNotExist.
 */
#include "core/storage/file_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/models/json_io.h"
#include "core/storage/path_error.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "base/sys_error.h"

namespace tavrio::storage {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kUserDataMode = 0600;     // subscription id and payment link
constexpr mode_t kPreferencesMode = 0644;  // nothing private

// A platform file error as this package's PathError.
Error pathError(const Error& err) {
  const auto* e = err.Find<platform::FileOpError>();
  return MakePathError(e->op, e->path, e->err);
}

// mkdir -p; existing folders keep their mode.
Status makeFolders(const std::string& path) {
  if (path.empty()) return Error("data folder is not set");
  if (auto st = platform::MakeDirs(path, kFolderMode); !st) return pathError(st.error());
  return OK();
}

// Writes `data` to a temporary sibling, flushes it and renames it over `path`.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  if (auto st = platform::WriteFileAtomic(path, data, mode); !st) return pathError(st.error());
  return OK();
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Has to be tested on the platform's own error: what pathError returns carries a PathError
    // payload instead.
    if (platform::IsNotExist(text.error())) return std::optional<std::string>{};
    return pathError(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// The errno goes into both the text and the payload: "remove" on a missing file reads "remove
// <path>: <reason>" and keeps ENOENT for IsNotExist.
Error MakePathError(const std::string& op, const std::string& path, int err) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(err)), PathError{op, path, err});
}

bool IsNotExist(const Error& err) {
  const PathError* p = err.Find<PathError>();
  // An error without a PathError payload, such as "userData is nil", gives false.
  return p && p->err == ENOENT;
}

Result<std::shared_ptr<FileStorage>> FileStorage::NewFileStorage(const std::string& productName) {
  const std::string home = platform::DataHome();
  if (home.empty()) return Error("user data folder is not defined");
  return InFolder(home + "/" + productName);
}

Result<std::shared_ptr<FileStorage>> FileStorage::InFolder(const std::string& folder) {
  if (auto s = makeFolders(folder); !s.ok()) return s.error();
  // The constructor is private, so std::make_shared could not call it; new is used inside this
  // member instead.
  return std::shared_ptr<FileStorage>(new FileStorage(folder + "/userdata.json", folder + "/preferences.json"));
}

Status FileStorage::Save(const std::optional<models::UserData>& userData) {
  if (!userData) return Error("userData is nil");
  return writeFileAtomic(filePath_, models::MarshalIndent(userData->ToJSON()), kUserDataMode);
}

Result<std::optional<models::UserData>> FileStorage::Load() {
  auto text = readFile(filePath_);
  if (!text.ok()) return text.error();
  // The outer Result holds read failures, the inner optional a missing file. An existing but empty
  // file is not "missing": its text goes on to Decode.
  if (!*text) return std::optional<models::UserData>{};
  auto u = models::Decode<models::UserData>(**text);
  if (!u.ok()) return u.error();
  return std::optional<models::UserData>(std::move(u).value());
}

Status FileStorage::Clear() {
  // Unlike Load, a missing file is an error here; callers that don't mind can recognise it with
  // IsNotExist.
  if (::unlink(filePath_.c_str()) != 0) return MakePathError("remove", filePath_, errno);
  return OK();
}

Status FileStorage::SavePreferences(const std::optional<models::Preferences>& preferences) {
  if (!preferences) return Error("preferences is nil");
  return writeFileAtomic(prefsFilePath_, models::MarshalIndent(preferences->ToJSON()), kPreferencesMode);
}

Result<models::Preferences> FileStorage::LoadPreferences() {
  auto text = readFile(prefsFilePath_);
  if (!text.ok()) return text.error();
  // A missing file gives default preferences, so callers need no separate first-run case; a file
  // that does not decode is still an error.
  if (!*text) return models::Preferences{};
  return models::Decode<models::Preferences>(**text);
}

}  // namespace tavrio::storage
