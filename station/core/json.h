#pragma once
// The JSON shape of an answer's fields, the same in `--json`, the reports
// and the panel's API.

#include <nlohmann/json.hpp>
#include <vector>

#include "station/core/catalog.h"

namespace station {

// A number as JSON: a whole one exactly; a decimal as the JSON number that
// reads back as it (3.71).
nlohmann::json decimalJson(const Decimal& d);
// The same, for json(d): nlohmann finds it beside Decimal.
void to_json(nlohmann::json& j, const Decimal& d);

// {"name": number or text, ...}
nlohmann::json fieldsJson(const std::vector<Value>& fields);

}  // namespace station
