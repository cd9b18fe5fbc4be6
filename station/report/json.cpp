// A run's JSON: the step's keys are written here once, for the reports and
// the panel's events alike.
#include "station/core/json.h"

#include "station/report/report.h"

namespace station {

nlohmann::json stepJson(const StepReport& s) {
    nlohmann::json limits = nlohmann::json::array();
    for (const Limit& l : s.limits) limits.push_back({{"field", l.field}, {"rule", l.rule}});
    nlohmann::json answer;  // null but for a prompt's
    if (s.answer) answer = {{"by", s.answer->by}, {"at_ms", s.answer->atMs}};
    return {{"line", s.line},
            {"step", s.text},
            {"status", toText(s.status)},
            {"message", s.message},
            {"seconds", s.seconds},
            {"fields", fieldsJson(s.fields)},
            {"section", toText(s.section)},
            {"limits", limits},
            {"tries", s.tries},
            {"answer", answer}};
}

std::string jsonReport(const std::vector<PhoneReport>& reports) {
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) {
        nlohmann::json steps = nlohmann::json::array();
        for (const StepReport& s : r.steps) steps.push_back(stepJson(s));
        nlohmann::json phone = {{"phone", r.phone},     {"folder", r.folder},
                                {"passed", r.passed()}, {"failed", r.failed()},
                                {"exit", r.exit},       {"steps", steps}};
        if (!r.serial.empty()) phone["serial"] = r.serial;
        all.push_back(phone);
    }
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace station
