// A run's JUnit XML: one <testsuite> per phone.
#include <pugixml.hpp>
#include <sstream>

#include "station/core/files.h"
#include "station/report/report.h"

namespace station {

std::string junitReport(const std::vector<PhoneReport>& reports) {
    // Every text goes through printable(): XML 1.0 has no form for most control bytes.
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    for (const PhoneReport& r : reports) {
        pugi::xml_node suite = suites.append_child("testsuite");
        suite.append_attribute("name") = ("kolvane " + r.phone).c_str();
        suite.append_attribute("tests") = static_cast<int>(r.steps.size());
        int failures = 0, errors = 0;
        for (const StepReport& s : r.steps) {
            failures += s.status == StepStatus::Fail;
            errors += s.status == StepStatus::Error || s.status == StepStatus::NotReached;
        }
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = errors;
        pugi::xml_node props = suite.append_child("properties");
        auto property = [&](const char* name, const std::string& value) {
            pugi::xml_node p = props.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = printable(value).c_str();
        };
        property("address", r.phone);
        if (!r.serial.empty()) property("serial", r.serial);
        property("folder", r.folder);
        double total = 0;
        for (const StepReport& s : r.steps) {
            pugi::xml_node c = suite.append_child("testcase");
            c.append_attribute("classname") = printable(r.phone).c_str();
            c.append_attribute("name") =
                ((s.section == Section::Cleanup ? "cleanup line " : "line ") +
                 std::to_string(s.line) + ": " + printable(s.text))
                    .c_str();
            c.append_attribute("time") = s.seconds;
            total += s.seconds;
            if (s.status != StepStatus::Pass) {
                pugi::xml_node f =
                    c.append_child(s.status == StepStatus::Fail ? "failure" : "error");
                f.append_attribute("message") = printable(s.message).c_str();
                // The step as the text report has it: its fields with their limits.
                f.text().set(stepLine(s).c_str());
            }
        }
        suite.append_attribute("time") = total;
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
}

base::Status writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path) {
    return writeFile(path, junitReport(reports));
}

}  // namespace station
