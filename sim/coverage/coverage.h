#pragma once
// kolvane-coverage: which of the simulated phone's defects a sequence
// catches. The sequence runs once on a good phone and once per defect, each
// on a phone of its own, through the station's own run of a sequence; the
// phones' prompts are answered as an operator at that unit would.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/core/rules.h"
#include "station/core/states.h"
#include "station/plan/sequence.h"

namespace coverage {

// How one run ended. A phone that died or never served is ours to mend, not
// a catch; a run cut by --run-timeout proves nothing either way.
enum class State { Passed, FalseReject, Caught, Missed, TimedOut, PhoneFault };

// A defect as `kolvane-phone --defects --json` lists it.
struct Range {
    double defaultValue = 0;
    double min = 0;
    double max = 0;
    std::string unit;
};

struct Defect {
    std::string name;
    std::string group;
    std::string about;
    std::optional<Range> value;         // none: the defect takes no value
    std::optional<std::string> prompt;  // the prompt a person fails on such a unit
};

// A defect to run: its name, and the value given for it (none: the phone's default).
struct Chosen {
    const Defect* defect = nullptr;
    std::optional<std::string> value;
    // NAME or NAME=VALUE, as the phone's --defect takes it.
    std::string argument() const;
};

// The phone's defects from its --defects --json; Io naming the phone when it
// cannot be run, Protocol when what it prints is not that list.
base::Status listDefects(const std::string& phone, std::vector<Defect>& out);

// The defects asked for (NAME or NAME=VALUE, in order), checked against the
// list: Usage naming an unknown name or a value outside its range. A defect
// asked for twice is run once with its later value; its name goes to twice.
// None asked: every defect, at its default.
base::Status chooseDefects(const std::vector<Defect>& all, const std::vector<std::string>& asked,
                           std::vector<Chosen>& chosen, std::vector<std::string>& twice);

// What every run shares.
struct Setup {
    const station::Sequence* sequence = nullptr;
    std::string phone;  // the kolvane-phone to start
    std::string keys;   // --keys and --timing for each phone, empty for none
    std::string timing;
    bool answersByDefect = false;
    int jobs = 1;
    int runTimeoutMs = 5 * 60 * 1000;
    int requestTimeoutMs = station::kDefaultTimeoutMs;  // for each request
    std::string scratch;  // a folder of this invocation's, each run's own under it
};

// One run's row of the table.
struct Row {
    std::string defect;  // empty: the good phone
    std::string value;   // as given, empty for the default
    State state = State::Passed;
    int line = 0;      // the step that failed the unit (Caught, FalseReject), else 0
    std::string step;  // its text
    station::StepStatus status = station::StepStatus::Pass;  // fail, or error (the link)
    std::string message;      // the step's, or what went wrong with the phone or the run
    double seconds = 0;       // from the sequence's start to the step's end, or to the run's
    double startSeconds = 0;  // the phone's start, until it served
    double runSeconds = 0;    // the whole run, its cleanup too
};

// The good phone first, then each chosen defect, at most setup.jobs at once;
// rows in that order.
std::vector<Row> runAll(const Setup& setup, const std::vector<Chosen>& chosen);

// The table and the summary line under it; the JSON of the same.
std::string tableText(const std::vector<Row>& rows, double wallSeconds, const Setup& setup);
std::string tableJson(const std::vector<Row>& rows, double wallSeconds, const Setup& setup);
// 0 when the good phone passed and every defect was caught, else 1.
int exitOf(const std::vector<Row>& rows);

}  // namespace coverage

template <>
struct station::Names<coverage::State> {
    static constexpr Named<coverage::State> table[] = {
        {coverage::State::Passed, "passed"},      {coverage::State::FalseReject, "false reject"},
        {coverage::State::Caught, "caught"},      {coverage::State::Missed, "missed"},
        {coverage::State::TimedOut, "timed out"}, {coverage::State::PhoneFault, "phone fault"}};
};
