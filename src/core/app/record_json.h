// Records travel to the page as nlohmann::json; they are built in their
// exact ordered form and converted here.
#pragma once

#include <nlohmann/json.hpp>

#include "core/models/json_io.h"

namespace tavrio::core {

inline nlohmann::json toUI(const models::OrderedJson& v) {
  return nlohmann::json::parse(v.dump(-1, ' ', false, models::OrderedJson::error_handler_t::replace));
}

}  // namespace tavrio::core
