// A run's JSON: the step's keys are written here once, for the reports and
// the panel's events alike.
#include "station/core/json.h"

#include "station/report/report.h"

namespace station {

namespace {

// The bounds a rule gives: "1..15" both, ">=1" its low, "<=9" its high, "==0" both the one.
nlohmann::json limitJson(const Limit& l) {
    nlohmann::json j = {{"field", l.field}, {"rule", l.rule}};
    int64_t low = 0, high = 0;
    auto number = [](const std::string& text, int64_t& n) {
        return parseNumber(text, INT64_MIN, INT64_MAX, n);
    };
    const std::string& r = l.rule;
    const std::size_t dots = r.find("..");
    if (dots != std::string::npos && number(r.substr(0, dots), low) &&
        number(r.substr(dots + 2), high)) {
        j["low"] = low;
        j["high"] = high;
    } else if (r.rfind(">=", 0) == 0 && number(r.substr(2), low)) {
        j["low"] = low;
    } else if (r.rfind("<=", 0) == 0 && number(r.substr(2), high)) {
        j["high"] = high;
    } else if (r.rfind("==", 0) == 0 && number(r.substr(2), low)) {
        j["low"] = low;
        j["high"] = low;
    }
    return j;
}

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
    return {{"line", s.line},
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
    phone["sequence"] = r.sequence;
    phone["sequence_hash"] = r.planHash;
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

std::string jsonReport(const std::vector<PhoneReport>& reports, const Sequence* sequence) {
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) all.push_back(phoneJson(r, sequence));
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace station
