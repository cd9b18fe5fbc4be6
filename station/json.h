#pragma once
// The JSON shapes the station's outputs share: an answer's fields and a
// stored run, the same in `--json`, the reports and the panel's API.

#include <nlohmann/json.hpp>
#include <vector>

#include "station/store.h"

namespace station {

// {"name": number or text, ...}
nlohmann::json fieldsJson(const std::vector<Value>& fields);
nlohmann::json runJson(const RunRecord& run);

}  // namespace station
