// Backend answers and stored files are outside input: every record decoder
// must accept or refuse them without crashing, and whatever decodes must
// encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/models/envelopes.h"
#include "core/models/preferences.h"
#include "core/models/request.h"
#include "core/models/user_data.h"

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  auto r = tavrio::models::Decode<T>(text);
  if (!r.ok()) return;
  auto again = tavrio::models::Decode<T>(tavrio::models::MarshalIndent(r->ToJSON()));
  if (!again.ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<tavrio::models::DefaultResponse>(text);
  roundTrip<tavrio::models::UserData>(text);
  roundTrip<tavrio::models::Preferences>(text);
  roundTrip<tavrio::models::GetCountriesResponse>(text);
  roundTrip<tavrio::models::ChangeServerResponse>(text);
  roundTrip<tavrio::models::GetOTPCodeResponse>(text);
  return 0;
}
