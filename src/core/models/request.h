// The subscription request as the backend describes it, and the default
// response envelope that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/api_error.h"
#include "core/models/flex_float64.h"

namespace tavrio::models {

struct User {
  std::string Email;  // "email"

  [[nodiscard]] static Result<User> FromJSON(const Json& v);
  OrderedJson ToJSON() const;
  bool operator==(const User&) const = default;
};

// Status values the client compares (`SimplifiedStatus`).
inline constexpr const char* kStatusTrial = "trial";
inline constexpr const char* kStatusPaid = "paid";
inline constexpr const char* kStatusDeleted = "deleted";
inline constexpr const char* kStatusBlocked = "blocked";

struct Request {
  std::string PublicRequestID;             // "public_request_id"
  std::string SimplifiedStatus;            // "simplified_status"
  std::string PaidUntil;                   // "paid_until", passed through as received
  std::string PaymentLink;                 // "payment_link"
  std::optional<std::string> Alias;        // "alias", null when absent
  bool IsBrandNew = false;                 // "is_brand_new"
  int64_t NumberOfAvailableKeys = 0;       // "number_of_available_keys"
  int64_t KeyLimit = 0;                    // "key_limit"
  models::User User;                       // "user"
  std::optional<bool> AutoRenewal;         // "auto_renewal"
  std::optional<FlexFloat64> PriceRub;     // "price_rub"
  std::optional<int64_t> Period;           // "period"
  std::optional<std::string> PeriodName;   // "period_name"

  [[nodiscard]] static Result<Request> FromJSON(const Json& v);
  OrderedJson ToJSON() const;
  bool operator==(const Request&) const = default;
};

struct DefaultResponseData {
  std::optional<models::Request> Request;  // "request"

  [[nodiscard]] static Result<DefaultResponseData> FromJSON(const Json& v);
  OrderedJson ToJSON() const;
  bool operator==(const DefaultResponseData&) const = default;
};

struct DefaultResponse {
  std::optional<DefaultResponseData> Data;  // "data"
  std::optional<APIError> Error;            // "error"

  // The request inside Data, or nullptr.
  const models::Request* RequestOrNull() const { return Data && Data->Request ? &*Data->Request : nullptr; }
  models::Request* RequestOrNull() { return Data && Data->Request ? &*Data->Request : nullptr; }

  [[nodiscard]] static Result<DefaultResponse> FromJSON(const Json& v);
  OrderedJson ToJSON() const;
  bool operator==(const DefaultResponse&) const = default;
};

}  // namespace tavrio::models
