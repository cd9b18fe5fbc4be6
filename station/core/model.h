#pragma once
// What every layer says of a step: a command's or a transfer's outcome, a
// step as it ended, and a phone's run of a sequence. Reports, the store and
// the panel all read this one model.

#include <functional>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/core/exit.h"

namespace station {

// One command's outcome.
struct Outcome {
    int exit = kPassed;
    std::string message;        // why it failed, for a person
    std::vector<Value> fields;  // the decoded answer
};

// One step of a sequence and how it went.
struct StepReport {
    int line = 0;
    std::string text;
    std::string status;  // "pass", "fail" or "error" (the link)
    std::string message;
    double seconds = 0;
    std::vector<Value> fields;
};

struct PhoneReport {
    std::string phone;   // its address
    std::string serial;  // when known
    std::string folder;  // where its local files went
    std::vector<StepReport> steps;
    int exit = kPassed;
    int passed() const;
    int failed() const;
};

using StepListener = std::function<void(const StepReport&)>;

}  // namespace station
