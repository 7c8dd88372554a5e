// The two storage files in the product's folder of the user's data folder
// ("userdata.json", "preferences.json"): two-space indented JSON of the
// records, HTML-safe escapes, no trailing line break.
//
// A save writes a temporary sibling, flushes it and renames it over the
// file, so a crash mid-write leaves the previous file intact and a
// concurrent reader sees either the old or the new whole file. Concurrent
// saves of one file leave whichever finished last. Nothing is cached.
// The user data file holds the subscription's identifiers and payment link,
// so both files are readable by their owner only (0600, folder 0700).
#pragma once

#include <memory>
#include <string>

#include "core/storage/storage.h"

namespace tavrio::storage {

class FileStorage : public Storage {
 public:
  // Creates <data home>/<productName> (with parents). Fails when the data
  // folder cannot be determined or created; reads and creates no file.
  [[nodiscard]] static Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName);
  // The same in an explicit folder (created with parents).
  [[nodiscard]] static Result<std::shared_ptr<FileStorage>> InFolder(const std::string& folder);

  Status Save(const std::optional<models::UserData>& userData) override;
  Result<std::optional<models::UserData>> Load() override;
  Status Clear() override;
  Status SavePreferences(const std::optional<models::Preferences>& preferences) override;
  Result<models::Preferences> LoadPreferences() override;

  const std::string& filePath() const { return filePath_; }
  const std::string& prefsFilePath() const { return prefsFilePath_; }

 private:
  FileStorage(std::string filePath, std::string prefsFilePath)
      : filePath_(std::move(filePath)), prefsFilePath_(std::move(prefsFilePath)) {}

  const std::string filePath_;
  const std::string prefsFilePath_;
};

}  // namespace tavrio::storage
