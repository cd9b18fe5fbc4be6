// A run's JUnit XML: one <testsuite> per phone.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <pugixml.hpp>
#include <sstream>

#include "station/core/files.h"
#include "station/report/report.h"

namespace station {

namespace {

// Seconds to the millisecond, as JUnit's readers want them.
std::string seconds(double s) {
    // snprintf is told the size, so a very large number is cut short and cannot run past the
    // buffer. 1.23456 comes out as 1.235.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::round(s * 1000) / 1000);
    return text;
}

// JUnit's timestamp has no zone: the run's start in UTC, to the second.
std::string timestamp(int64_t ms) {
    // The first 19 characters are YYYY-MM-DDThh:mm:ss, so isoTime must keep that form at its
    // start; the fraction and the zone after it are dropped.
    return isoTime(ms).substr(0, 19);
}

std::string thisHost() {
    // The buffer starts as zeros and gethostname is given one byte less, so the name ends in a
    // zero even when it is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

}  // namespace

std::string junitReport(const std::vector<PhoneReport>& reports, const Sequence* sequence) {
    // Every text goes through printable(): XML 1.0 has no form for most control bytes.
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    for (const PhoneReport& r : reports) {
        pugi::xml_node suite = suites.append_child("testsuite");
        suite.append_attribute("name") = ("kolvane " + r.phone).c_str();
        const std::vector<StepReport> skipped =
            sequence != nullptr ? skippedSteps(r, *sequence) : std::vector<StepReport>{};
        suite.append_attribute("tests") = static_cast<int>(r.steps.size() + skipped.size());
        int failures = 0, errors = 0;
        for (const StepReport& s : r.steps) {
            failures += s.status == StepStatus::Fail;
            errors += s.status == StepStatus::Error || s.status == StepStatus::NotReached;
        }
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = errors;
        suite.append_attribute("skipped") = static_cast<int>(skipped.size());
        if (r.startedMs != 0) suite.append_attribute("timestamp") = timestamp(r.startedMs).c_str();
        suite.append_attribute("hostname") =
            printable(r.station.empty() ? thisHost() : r.station).c_str();
        pugi::xml_node props = suite.append_child("properties");
        auto property = [&](const char* name, const std::string& value) {
            pugi::xml_node p = props.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = printable(value).c_str();
        };
        property("address", r.phone);
        if (!r.serial.empty()) property("serial", r.serial);
        property("folder", r.folder);
        if (!r.id.empty()) property("run_id", r.id);
        if (!r.operatorId.empty()) property("operator", r.operatorId);
        if (!r.planHash.empty()) {
            property("plan_hash", r.planHash);
            property("sequence_hash", r.planHash);  // its older name
        }
        if (r.startedMs != 0) property("outcome", toText(r.outcome));
        if (r.outcome == RunOutcome::Refused) property("refusal", r.refusal);
        const std::string classname = printable(r.sequence.empty() ? r.phone : r.sequence);
        auto testcase = [&](const StepReport& s) {
            pugi::xml_node c = suite.append_child("testcase");
            c.append_attribute("classname") = classname.c_str();
            c.append_attribute("name") =
                ((s.section == Section::Cleanup ? "cleanup line " : "line ") +
                 std::to_string(s.line) + ": " + printable(s.text))
                    .c_str();
            c.append_attribute("time") = seconds(s.seconds).c_str();
            return c;
        };
        double total = 0;
        for (const StepReport& s : r.steps) {
            pugi::xml_node c = testcase(s);
            total += s.seconds;
            // Each field a property, its unit and a marginal pass beside it.
            if (!s.fields.empty()) {
                pugi::xml_node fp = c.append_child("properties");
                const std::vector<std::string> marginal = s.status == StepStatus::Pass
                                                              ? marginalFields(s.fields, s.limits)
                                                              : std::vector<std::string>{};
                auto add = [&](const std::string& name, const std::string& value) {
                    pugi::xml_node p = fp.append_child("property");
                    p.append_attribute("name") = printable(name).c_str();
                    p.append_attribute("value") = printable(value).c_str();
                };
                for (const Value& v : s.fields) {
                    add(v.name, v.isText ? v.text : v.number.text());
                    if (!v.unit.empty()) add(v.name + ".unit", v.unit);
                    if (std::find(marginal.begin(), marginal.end(), v.name) != marginal.end())
                        add(v.name + ".outcome", "marginal");
                }
            }
            if (s.status != StepStatus::Pass) {
                pugi::xml_node f =
                    c.append_child(s.status == StepStatus::Fail ? "failure" : "error");
                f.append_attribute("message") = printable(s.message).c_str();
                // The step as the text report has it: its fields with their limits.
                f.text().set(stepLine(s).c_str());
            } else if (s.tries > 1 || !s.repeats.empty()) {
                // How many attempts it took, and why each was repeated.
                c.append_child("system-out").text().set(stepLine(s).c_str());
            }
        }
        for (const StepReport& s : skipped)
            testcase(s).append_child("skipped").append_attribute("message") = "not reached";
        suite.append_attribute("time") = seconds(total).c_str();
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
}

base::Status writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                        const Sequence* sequence) {
    // The whole document is built in memory before the file is written, and the caller gets
    // writeFile's status.
    return writeFile(path, junitReport(reports, sequence));
}

}  // namespace station
