// What the client remembers about the signed-in user between runs.
#pragma once

#include <optional>
#include <string>

#include "core/models/json_io.h"
#include "core/models/request.h"

namespace tavrio::models {

struct UserData {
  std::string Email;                 // "email"
  std::string PublicRequestID;       // "public_request_id"
  std::string SimplifiedStatus;      // "simplified_status"
  std::string PaidUntil;             // "paid_until"
  std::string PaymentLink;           // "payment_link"
  std::optional<std::string> Alias;  // "alias", omitted when absent
  bool IsBrandNew = false;           // "is_brand_new"
  std::optional<bool> AutoRenewal;   // "auto_renewal", omitted when absent

  // The fields kept of a backend request (key counts, price and period are not).
  static UserData FromRequest(const Request& r);

  TAVRIO_RECORD(UserData);
};

}  // namespace tavrio::models
