#pragma once
// What every layer says of a step: a command's or a transfer's outcome, a
// step as it ended, and a phone's run of a sequence. Reports, the store and
// the panel all read this one model.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "station/core/catalog.h"
#include "station/core/exit.h"
#include "station/core/limit.h"
#include "station/core/states.h"

namespace station {

// One command's, transfer's or step's outcome: why it failed is its cause,
// and its exit follows from that.
struct Outcome {
    int exit = kPassed;
    std::string message;        // why it failed, for a person
    std::vector<Value> fields;  // the decoded answer
    Cause cause = Cause::None;
    // Why each attempt after the first was made ("read 3 retried: no answer",
    // "transfer restarted at its open: ..."), in order.
    std::vector<std::string> repeats;

    Outcome() = default;
    Outcome(Cause why, std::string text, std::vector<Value> values = {})
        : exit(exitOf(why)), message(std::move(text)), fields(std::move(values)), cause(why) {}
    // A failure known by its exit alone: the link, a usage error, or a failed step.
    Outcome(int code, std::string text, std::vector<Value> values = {})
        : Outcome(causeOf(code), std::move(text), std::move(values)) {}
};

// Who answered an operator's prompt ("terminal", "answers file", "yes", an
// operator's id), and when (Unix time in milliseconds).
struct Answer {
    std::string by;
    int64_t atMs = 0;
};

// One step of a sequence and how it went.
struct StepReport {
    int line = 0;
    std::string text;
    StepStatus status = StepStatus::Pass;
    std::string message;
    double seconds = 0;
    std::vector<Value> fields;
    Section section = Section::Main;
    std::vector<Limit> limits;         // one per expectation (until's too)
    std::optional<Answer> answer;      // a prompt's
    int tries = 1;                     // how often it was sent (until polls; retries not counted)
    std::vector<std::string> repeats;  // why each repeated attempt was made (retries, restarts)
};

struct PhoneReport {
    std::string phone;   // its address
    std::string serial;  // when known
    std::string folder;  // where its local files went
    // The run as the store keeps it (empty and 0 where a report was never stored).
    std::string runId;
    std::string station;
    std::string operatorId;
    std::string sequence;
    std::string sequenceHash;
    int64_t startedMs = 0;
    int64_t endedMs = 0;
    RunOutcome outcome = RunOutcome::Incomplete;
    std::string refusal;  // why it was refused to start (outcome Refused)
    std::vector<StepReport> steps;
    int exit = kPassed;
    // Whether its log.txt and report.txt were written in folder: Io naming
    // the file and errno when not. Says nothing of the steps' outcome.
    base::Status kept;
    int passed() const;
    int failed() const;
};

using StepListener = std::function<void(const StepReport&)>;

}  // namespace station
