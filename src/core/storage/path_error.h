// File-system failures as error values: "op path: reason", with the errno
// kept as a payload so callers can test for a missing file.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::storage {

struct PathError {
  std::string op;
  std::string path;
  int err = 0;  // errno
};

Error MakePathError(const std::string& op, const std::string& path, int err);
// True when err carries a PathError for ENOENT.
bool IsNotExist(const Error& err);

}  // namespace tavrio::storage
