// A run's JSON: the step's keys are written here once, for the reports and
// the panel's events alike.
#include "station/core/json.h"

#include "station/report/report.h"

namespace station {

namespace {

// Zero stands for a time that was not set and becomes null, not the start of 1970.
nlohmann::json timeJson(int64_t ms) {
    return ms != 0 ? nlohmann::json(isoTime(ms)) : nlohmann::json();
}

}  // namespace

nlohmann::json stepJson(const StepReport& s) {
    nlohmann::json limits = nlohmann::json::array();
    for (const Limit& l : s.limits) limits.push_back(limitJson(l));
    nlohmann::json answer;  // null but for a prompt's
    if (s.answer) answer = {{"by", s.answer->by}, {"at_ms", s.answer->atMs}};
    if (s.answer && s.answer->channel) answer["channel"] = toText(*s.answer->channel);
    // Each field's unit where known, beside the plain values readers take.
    nlohmann::json units = nlohmann::json::object();
    for (const Value& v : s.fields) {
        if (!v.unit.empty()) units[v.name] = v.unit;
    }
    const std::vector<std::string> marginal = s.status == StepStatus::Pass
                                                  ? marginalFields(s.fields, s.limits)
                                                  : std::vector<std::string>{};
    return {{"line", s.line},
            {"units", units},
            {"marginal", marginal},
            {"step", s.text},
            {"status", toText(s.status)},
            {"message", s.message},
            {"seconds", s.seconds},
            {"fields", fieldsJson(s.fields)},
            {"section", toText(s.section)},
            {"limits", limits},
            {"tries", s.tries},
            {"repeats", s.repeats},
            {"answer", answer}};
}

nlohmann::json phoneJson(const PhoneReport& r, const Sequence* sequence) {
    nlohmann::json steps = nlohmann::json::array();
    for (const StepReport& s : r.steps) steps.push_back(stepJson(s));
    nlohmann::json phone = {{"phone", r.phone},     {"folder", r.folder}, {"passed", r.passed()},
                            {"failed", r.failed()}, {"exit", r.exit},     {"steps", steps}};
    if (!r.serial.empty()) phone["serial"] = r.serial;
    phone["run_id"] = r.id;
    phone["station"] = r.station;
    phone["operator"] = r.operatorId;
    if (!r.fixture.empty()) phone["fixture"] = r.fixture;
    phone["sequence"] = r.sequence;
    phone["plan_hash"] = r.planHash;
    phone["sequence_hash"] = r.planHash;  // its older name, for readers written against it
    phone["started"] = timeJson(r.startedMs);
    phone["ended"] = timeJson(r.endedMs);
    // A station fault is no outcome of the unit's: it was not tested.
    phone["outcome"] = r.fault ? "station fault" : toText(r.outcome);
    if (r.outcome == RunOutcome::Refused) phone["refusal"] = r.refusal;
    if (r.fault) phone["station_fault"] = r.fault->text();
    if (sequence != nullptr) {
        nlohmann::json skipped = nlohmann::json::array();
        for (const StepReport& s : skippedSteps(r, *sequence))
            skipped.push_back({{"line", s.line}, {"step", s.text}});
        phone["skipped"] = skipped;
    }
    return phone;
}

// The result is one array with an element per phone, in the order given, even for a single phone;
// no reports give [] and a line end.
std::string jsonReport(const std::vector<PhoneReport>& reports, const Sequence* sequence) {
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) all.push_back(phoneJson(r, sequence));
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace station
