/*
 * Builds one JSON object keyed by field name, so a repeated name keeps its last value.
 */
#include "station/core/json.h"

namespace station {

nlohmann::json fieldsJson(const std::vector<Value>& fields) {
    // No fields give {}, not null.
    nlohmann::json out = nlohmann::json::object();
    for (const Value& v : fields) {
        if (v.isText) {
            out[v.name] = v.text;
        } else {
            out[v.name] = v.number;
        }
    }
    return out;
}

}  // namespace station
