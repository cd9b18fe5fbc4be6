#include "station/run/admission.h"

#include "station/core/catalog.h"
#include "station/run/run.h"

namespace station {

std::string Admission::refuse(const Unit& unit) const {
    for (const Check& check : checks) {
        std::string why = check(unit);
        if (!why.empty()) return why;
    }
    return "";
}

base::Status parseSerialPattern(const std::string& text, SerialPattern& out) {
    out = SerialPattern{};
    if (text.empty()) return base::Status::ok();
    try {
        out.regex.emplace(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return {base::ErrorKind::Usage,
                "--serial-pattern " + printable(text) + " is no regular expression: " + e.what()};
    }
    out.text = text;
    return base::Status::ok();
}

std::string serialMisfit(const SerialPattern& pattern, const std::string& serial) {
    if (pattern.regex) {
        if (std::regex_match(serial, *pattern.regex)) return "";
        return "the serial " + printable(serial) + " does not match --serial-pattern " +
               printable(pattern.text);
    }
    if (!serial.empty() && serial.size() <= 64 && printable(serial) == serial) return "";
    return "the serial " + printable(serial) + " is not 1 to 64 bytes of printable text";
}

Check serialCheck(SerialPattern pattern, bool required) {
    return [pattern = std::move(pattern), required](const Unit& unit) -> std::string {
        if (unit.serial.empty() && !required) return "";
        if (unit.serial.empty()) return "no serial, and each unit needs one";
        return serialMisfit(pattern, unit.serial);
    };
}

PhoneReport recordRefusal(Recorder& recorder, const std::string& runId, const Unit& unit,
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
    const bool durable =
        recorder.startRun(record) && recorder.endRun(runId, record.startedMs, RunOutcome::Refused);
    record.endedMs = record.startedMs;
    record.outcome = RunOutcome::Refused;
    PhoneReport report = reportOf(record, {});
    if (!durable) report.recorded = recorder.fault();
    return report;
}

}  // namespace station
