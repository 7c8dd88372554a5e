// The update that dev-backend can offer: a ZIP archive (one folder holding
// the executable) served on a loopback HTTPS listener of its own, with a
// certificate made at start, so the program's HTTPS-only updater can fetch
// it when told to trust that certificate (TAVRIO_CA_FILE).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavrio::devbackend {

struct UpdateOfferOptions {
  std::string version;   // offered version
  bool required = false;  // a forced update instead of an optional one
  std::string product;
  std::string exeFile;   // packed as the executable; empty: a small sh script
  std::string exeName;   // its name in the archive; empty: the product key
};

class UpdateOffer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<UpdateOffer>> Start(const UpdateOfferOptions& options);
  ~UpdateOffer();

  // The archive's address and lower-case hexadecimal SHA-256.
  const std::string& URL() const { return url_; }
  const std::string& SHA256() const { return sha256_; }
  // The PEM file of the listener's certificate.
  std::string CAFile() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_, sha256_;
};

}  // namespace tavrio::devbackend
