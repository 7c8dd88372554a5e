// What the client keeps on disk between runs: the signed-in user's data and
// the user's preferences. `Storage` is the contract the application object
// uses; FileStorage (file_storage.h) is the implementation.
#pragma once

#include <optional>

#include "base/error.h"
#include "core/models/preferences.h"
#include "core/models/user_data.h"

namespace tavrio::storage {

class Storage {
 public:
  virtual ~Storage() = default;
  // "userData is nil" when nothing is given.
  [[nodiscard]] virtual Status Save(const std::optional<models::UserData>& userData) = 0;
  // None (and no error) when nothing is stored.
  [[nodiscard]] virtual Result<std::optional<models::UserData>> Load() = 0;
  // Removes the user data only; fails with the not-found error when absent.
  [[nodiscard]] virtual Status Clear() = 0;
  // "preferences is nil" when nothing is given.
  [[nodiscard]] virtual Status SavePreferences(const std::optional<models::Preferences>& preferences) = 0;
  // An empty record (and no error) when nothing is stored.
  [[nodiscard]] virtual Result<models::Preferences> LoadPreferences() = 0;
};

}  // namespace tavrio::storage
