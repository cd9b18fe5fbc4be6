#pragma once
// Whether a unit may start its run: each check the station was given (its
// serial's pattern, a serial already running, a line system's word, its
// retests so far) in turn; the first that says no refuses it, and nothing is
// sent to the phone. A refusal is recorded as a run of its own.

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/store/store.h"

namespace station {

// A unit as the checks see it.
struct Unit {
    std::string serial;
    std::string station;
    std::string operatorId;
    std::string sequence;
    std::string sequenceHash;
    std::string phone;  // its address
};

// Empty when the unit may start, else why it may not (one line, for a person).
using Check = std::function<std::string(const Unit&)>;

struct Admission {
    std::vector<Check> checks;
    // The first check's refusal, or empty.
    std::string refuse(const Unit& unit) const;
};

// What a serial must be: by default any printable text of 1 to 64 bytes;
// given a regular expression, text the whole of it matches.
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

// Keeps a refusal in the store as a run that ended as soon as it started, and
// gives its report (no step ran, the run refused with why) as the store has it.
PhoneReport recordRefusal(Recorder& recorder, const std::string& runId, const Unit& unit,
                          const std::string& why);

}  // namespace station
