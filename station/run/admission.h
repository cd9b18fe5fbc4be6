#pragma once
// Whether a unit may start its run: each check the station was given (its
// serial's pattern, a serial already running, a line system's word, its
// retests so far) in turn; the first that says no refuses it, and nothing is
// sent to the phone. A refusal is recorded as a run of its own.

#include <functional>
#include <string>
#include <vector>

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

// Keeps a refusal in the store as a run that ended as soon as it started.
void recordRefusal(Recorder& recorder, const std::string& runId, const Unit& unit,
                   const std::string& why);

}  // namespace station
