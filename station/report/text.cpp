// A run's text: a line a step, and a phone's report (report.txt).
#include <cctype>
#include <sstream>

#include "station/report/report.h"

namespace station {

std::string stepLine(const StepReport& s) {
    std::string out = toText(s.status);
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

}  // namespace station
