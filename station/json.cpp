/*
 * Builds JSON objects from an answer's fields and from stored runs.
 */
#include "station/json.h"

namespace station {

nlohmann::json fieldsJson(const std::vector<Value>& fields) {
    // Starts as an object so that no fields give {} and not null; a repeated name keeps its last
    // value.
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

nlohmann::json runJson(const RunRecord& r) {
    // ended_ms is null while the run has no end time.
    return {{"id", r.id},
            {"station", r.station},
            {"phone", r.phone},
            {"serial", r.serial},
            {"folder", r.folder},
            {"sequence", r.sequence},
            {"sequence_hash", r.sequenceHash},
            {"started_ms", r.startedMs},
            {"ended_ms", r.endedMs ? nlohmann::json(*r.endedMs) : nlohmann::json()},
            {"outcome", r.outcome}};
}

}  // namespace station
