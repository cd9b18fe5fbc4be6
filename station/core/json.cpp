#include "station/core/json.h"

namespace station {

nlohmann::json decimalJson(const Decimal& d) {
    if (d.whole()) return d.wholeValue();
    return d.approx();
}

void to_json(nlohmann::json& j, const Decimal& d) {
    j = decimalJson(d);
}

nlohmann::json fieldsJson(const std::vector<Value>& fields) {
    nlohmann::json out = nlohmann::json::object();
    for (const Value& v : fields) {
        if (v.isText) {
            out[v.name] = v.text;
        } else {
            out[v.name] = decimalJson(v.number);
        }
    }
    return out;
}

}  // namespace station
