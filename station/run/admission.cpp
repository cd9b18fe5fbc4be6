#include "station/run/admission.h"

#include "station/run/run.h"

namespace station {

std::string Admission::refuse(const Unit& unit) const {
    for (const Check& check : checks) {
        std::string why = check(unit);
        if (!why.empty()) return why;
    }
    return "";
}

void recordRefusal(Recorder& recorder, const std::string& runId, const Unit& unit,
                   const std::string& why) {
    RunRecord record;
    record.id = runId;
    record.station = unit.station;
    record.phone = unit.phone;
    record.serial = unit.serial;
    record.sequence = unit.sequence;
    record.sequenceHash = unit.sequenceHash;
    record.operatorId = unit.operatorId;
    record.refusal = why;
    record.startedMs = nowMs();
    recorder.startRun(record);
    recorder.endRun(runId, record.startedMs, RunOutcome::Refused);
}

}  // namespace station
