#pragma once
// A stored run as JSON, the same in `history --json` and the panel's API.

#include <nlohmann/json.hpp>

#include "station/store/store.h"

namespace station {

nlohmann::json runJson(const RunRecord& run);

}  // namespace station
