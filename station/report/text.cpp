// A run's text: a line a step, and a phone's report (report.txt).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "station/report/report.h"

namespace station {

namespace {

// "value=15 (limits 1..15)": a field with what the step asked of it, its
// unit where known, "MARGINAL" after one that passed only within a band.
std::string fieldText(const Value& v, const std::vector<Limit>& limits, bool marginal) {
    std::string out = v.name + "=" + v.show() + (v.unit.empty() ? "" : " " + printable(v.unit));
    std::string rules;
    for (const Limit& l : limits) {
        if (l.field == v.name) rules += (rules.empty() ? "" : ", ") + printable(l.rule());
    }
    if (!rules.empty()) out += " (limits " + rules + ")";
    if (marginal) out += " MARGINAL";
    return out;
}

// Unix milliseconds as UTC: 2026-12-23T16:40:01Z.
std::string utc(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

std::vector<StepReport> skippedSteps(const PhoneReport& r, const Sequence& sequence) {
    // The main steps run in the sequence's order, each reported as it ends: the
    // first so many of them ran. (A step of line 0 stands for the run's folder.)
    std::size_t ran = 0;
    for (const StepReport& s : r.steps) ran += s.section == Section::Main && s.line > 0;
    std::vector<StepReport> skipped;
    std::size_t main = 0;
    for (const Step& step : sequence.steps) {
        if (step.section != Section::Main || main++ < ran) continue;
        StepReport s;
        s.line = step.line;
        s.text = step.text;
        s.status = StepStatus::NotReached;
        s.tries = 0;
        s.message = "not reached";
        skipped.push_back(s);
    }
    return skipped;
}

std::string stepLine(const StepReport& s) {
    std::string out = toText(s.status);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += " ";
    if (s.section == Section::Cleanup) out += "cleanup: ";
    out += printable(s.text);
    const std::vector<std::string> marginal = s.status == StepStatus::Pass
                                                  ? marginalFields(s.fields, s.limits)
                                                  : std::vector<std::string>{};
    for (const Value& v : s.fields) {
        const bool m = std::find(marginal.begin(), marginal.end(), v.name) != marginal.end();
        out += "  " + fieldText(v, s.limits, m);
    }
    if (s.tries > 1) out += "  (" + std::to_string(s.tries) + " tries)";
    if (!s.repeats.empty()) {
        std::string why;
        for (const std::string& r : s.repeats) why += (why.empty() ? "" : "; ") + printable(r);
        out += "  (repeated " + std::to_string(s.repeats.size()) +
               (s.repeats.size() == 1 ? " time: " : " times: ") + why + ")";
    }
    if (s.answer)
        out += "  (answered by " + printable(s.answer->by) + " at " + utc(s.answer->atMs) + ")";
    if (!s.message.empty()) out += "  -- " + printable(s.message);
    return out;
}

std::string textReport(const PhoneReport& r) {
    std::ostringstream out;
    out << "phone " << r.phone;
    if (!r.serial.empty()) out << " serial " << printable(r.serial);
    if (!r.operatorId.empty()) out << " operator " << printable(r.operatorId);
    // A refused unit got no folder: nothing was run.
    if (!r.folder.empty()) out << "  (files in " << r.folder << ")";
    out << "\n";
    for (const StepReport& s : r.steps) out << "  " << stepLine(s) << "\n";
    if (r.outcome == RunOutcome::Refused) {
        out << r.phone << ": refused: " << printable(r.refusal) << "\n";
        return out.str();
    }
    out << r.phone << ": " << r.passed() << " passed, " << r.failed() << " failed\n";
    return out.str();
}

}  // namespace station
