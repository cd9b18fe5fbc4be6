// A run's reports: a line a step, text, JSON and JUnit XML.
#include "station/report/report.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "station/core/json.h"

namespace station {

// The status is upper-cased, fields follow as name=value with two spaces before each, and a
// message, if there is one, comes last after "--". No newline is added: textReport() indents the
// line and ends it.
std::string stepLine(const StepReport& s) {
    std::string out = toText(s.status);
    // toupper() is defined for values of unsigned char and EOF, and a plain char above 127 may be
    // negative, hence the cast first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += " ";
    out += printable(s.text);
    for (const Value& v : s.fields) out += "  " + v.name + "=" + v.show();
    if (!s.message.empty()) out += "  -- " + printable(s.message);
    return out;
}

std::string textReport(const PhoneReport& r) {
    std::ostringstream out;
    out << "phone " << r.phone;
    if (!r.serial.empty()) out << " serial " << printable(r.serial);
    out << "  (files in " << r.folder << ")\n";
    for (const StepReport& s : r.steps) out << "  " << stepLine(s) << "\n";
    out << r.phone << ": " << r.passed() << " passed, " << r.failed() << " failed\n";
    return out.str();
}

std::string jsonReport(const std::vector<PhoneReport>& reports) {
    // Made as an array outright, so that no reports at all print as [] and not as null.
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) {
        nlohmann::json steps = nlohmann::json::array();
        for (const StepReport& s : r.steps) {
            steps.push_back({{"line", s.line},
                             {"step", s.text},
                             {"status", toText(s.status)},
                             {"message", s.message},
                             {"seconds", s.seconds},
                             {"fields", fieldsJson(s.fields)}});
        }
        nlohmann::json phone = {{"phone", r.phone},     {"folder", r.folder},
                                {"passed", r.passed()}, {"failed", r.failed()},
                                {"exit", r.exit},       {"steps", steps}};
        // Without a serial the key is absent, not an empty string, so a reader must test for it.
        if (!r.serial.empty()) phone["serial"] = r.serial;
        all.push_back(phone);
    }
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string junitReport(const std::vector<PhoneReport>& reports) {
    // Every text goes through printable(): XML 1.0 has no form for most control bytes.
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    for (const PhoneReport& r : reports) {
        pugi::xml_node suite = suites.append_child("testsuite");
        suite.append_attribute("name") = ("kolvane " + r.phone).c_str();
        suite.append_attribute("tests") = static_cast<int>(r.steps.size());
        // Each comparison adds 0 or 1: steps of Pass, Fail, Error, Fail give failures 2 and errors
        // 1, while tests is 4.
        int failures = 0, errors = 0;
        for (const StepReport& s : r.steps) {
            failures += s.status == StepStatus::Fail;
            errors += s.status == StepStatus::Error;
        }
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = errors;
        pugi::xml_node props = suite.append_child("properties");
        // Nodes are handles into doc, so the lambda adds to the one properties element however
        // often it is called. pugixml copies names and values, so the temporary strings may go at
        // once.
        auto property = [&](const char* name, const std::string& value) {
            pugi::xml_node p = props.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = printable(value).c_str();
        };
        property("address", r.phone);
        if (!r.serial.empty()) property("serial", r.serial);
        property("folder", r.folder);
        // Summed while the test cases are written and set on the suite after them; an attribute
        // added late still lands in the suite's opening tag.
        double total = 0;
        for (const StepReport& s : r.steps) {
            pugi::xml_node c = suite.append_child("testcase");
            c.append_attribute("classname") = printable(r.phone).c_str();
            c.append_attribute("name") =
                ("line " + std::to_string(s.line) + ": " + printable(s.text)).c_str();
            c.append_attribute("time") = s.seconds;
            total += s.seconds;
            // A passed step's testcase gets no child, which is how JUnit readers know it passed.
            if (s.status != StepStatus::Pass) {
                pugi::xml_node f =
                    c.append_child(s.status == StepStatus::Error ? "error" : "failure");
                f.append_attribute("message") = printable(s.message).c_str();
            }
        }
        suite.append_attribute("time") = total;
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
}

// Replaces the file at path with the whole report. error is written only on failure and otherwise
// left as it was.
bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << junitReport(reports);
    // Closing flushes the last buffer, so a disk that fills up at the end is seen by the test
    // below. A failed open is caught there too, since the stream stays failed.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace station
