#include "station/run/admission.h"

#include "station/core/rules.h"
#include "station/core/text.h"

namespace station {

Ruling Admission::rule(const RunIdentity& unit) const {
    for (const Check& check : checks) {
        Ruling r = check(unit);
        if (!r.admitted()) return r;
    }
    return Ruling::admit();
}

base::Status parseSerialPattern(const std::string& text, SerialPattern& out) {
    // Reset first and filled in last, so a bad expression leaves the default pattern and not half
    // of a new one.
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
    if (!isId(serial)) return "the serial " + printable(serial) + " is not " + kIdRule;
    if (!pattern.regex || std::regex_match(serial, *pattern.regex)) return "";
    return "the serial " + printable(serial) + " does not match --serial-pattern " +
           printable(pattern.text);
}

Check serialCheck(SerialPattern pattern, bool required) {
    return [pattern = std::move(pattern), required](const RunIdentity& unit) {
        if (unit.serial.empty() && !required) return Ruling::admit();
        if (unit.serial.empty()) return Ruling::refuse("no serial, and each unit needs one");
        const std::string why = serialMisfit(pattern, unit.serial);
        return why.empty() ? Ruling::admit() : Ruling::refuse(why);
    };
}

}  // namespace station
