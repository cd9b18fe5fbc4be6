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

// Where an operator's prompt was answered.
enum class Channel { Panel, Terminal, AnswersFile, Yes };

template <>
struct Names<Channel> {
    static constexpr Named<Channel> table[] = {{Channel::Panel, "panel"},
                                               {Channel::Terminal, "terminal"},
                                               {Channel::AnswersFile, "answers file"},
                                               {Channel::Yes, "--yes"}};
};

// Who answered an operator's prompt: the operator's id, else the channel's
// name ("terminal" with no --operator), as the store keeps it; when (Unix
// time in milliseconds); where, while the station knows it (a stored answer
// keeps who and when).
struct Answer {
    std::string by;
    int64_t atMs = 0;
    std::optional<Channel> channel;
};
// An answer given on channel, by the operator when known.
Answer answerBy(const std::string& operatorId, Channel channel, int64_t atMs);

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

// Who a run is, from the moment it is admitted: its record in the store, its
// report and its tile on the panel all carry this one.
struct RunIdentity {
    std::string id;  // unique across stations: random, 32 hex digits
    std::string station;
    std::string phone;  // its address
    std::string serial;
    std::string operatorId;  // who started it, when known
    std::string sequence;
    std::string planHash;
    std::string folder;     // where its local files go
    int64_t startedMs = 0;  // Unix time in milliseconds
    std::string fixture;    // the fixture address its exec steps were given, or empty
};

// What the station itself could not do for a unit (write its run folder, its
// store or journal, start a hook): the unit was not tested, and nothing is
// said of it.
struct StationFault {
    std::string need;  // "the station cannot write /var/lib/kolvane/runs: Permission denied"
    std::string text() const { return need + "; the unit was not tested"; }
};

struct PhoneReport : RunIdentity {
    // The run as the store keeps it (id empty and times 0 where it was never stored).
    int64_t endedMs = 0;
    RunOutcome outcome = RunOutcome::Incomplete;
    std::string refusal;                // why it was refused to start (outcome Refused)
    std::optional<StationFault> fault;  // set: the station failed, nothing was run or stored
    std::vector<StepReport> steps;
    int exit = kPassed;
    // Whether its log.txt and report.txt were written in folder: Io naming
    // the file and errno when not. Says nothing of the steps' outcome.
    base::Status kept;
    int passed() const;
    int failed() const;
};

// How a tile shows a unit's report: a station fault, else its outcome.
TileState tileStateOf(const PhoneReport& report);

using StepListener = std::function<void(const StepReport&)>;

}  // namespace station
