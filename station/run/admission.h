#pragma once
// Whether a unit may start its run: each check the station was given (its
// serial's pattern, a line system's word, its retests so far) in turn; the
// first that says no refuses it, and nothing is sent to the phone. A check
// that cannot be made at all (a hook that does not start, a store that
// cannot be read) is the station's fault, never the unit's refusal.

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/core/model.h"

namespace station {

// A check's word on a unit.
struct Ruling {
    enum class Kind { Admitted, Refused, StationFault };
    Kind kind = Kind::Admitted;
    std::string why;  // Refused: why, in the operator's words; StationFault: what the station needs

    bool admitted() const { return kind == Kind::Admitted; }
    static Ruling admit() { return {}; }
    static Ruling refuse(std::string why) { return {Kind::Refused, std::move(why)}; }
    static Ruling fault(std::string need) { return {Kind::StationFault, std::move(need)}; }
};

// A check sees the unit as its run would be: serial, station, operator,
// sequence, plan hash, phone.
using Check = std::function<Ruling(const RunIdentity&)>;

struct Admission {
    std::vector<Check> checks;
    // The first check's refusal or fault, else admitted.
    Ruling rule(const RunIdentity& unit) const;
};

// What a serial must be: always an id (station/core/rules.h); given a regular
// expression, also text the whole of it matches.
struct SerialPattern {
    std::string text;                 // as the user gave it; empty for the default
    std::optional<std::regex> regex;  // compiled from text
};
// Usage naming the pattern and why when it is no regular expression.
base::Status parseSerialPattern(const std::string& text, SerialPattern& out);
// Why serial does not fit the pattern (it names the serial and the pattern), or empty.
std::string serialMisfit(const SerialPattern& pattern, const std::string& serial);
// The pattern as a check: a unit without a serial passes unless required.
Check serialCheck(SerialPattern pattern, bool required);

}  // namespace station
