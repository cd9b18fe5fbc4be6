#include "station/store/run_json.h"

namespace station {

nlohmann::json runJson(const RunRecord& r) {
    return {{"id", r.id},
            {"station", r.station},
            {"phone", r.phone},
            {"serial", r.serial},
            {"folder", r.folder},
            {"sequence", r.sequence},
            {"sequence_hash", r.sequenceHash},
            {"started_ms", r.startedMs},
            {"ended_ms", r.endedMs ? nlohmann::json(*r.endedMs) : nlohmann::json()},
            {"outcome", toText(r.outcome)}};
}

}  // namespace station
